// The datagrams of mcast ping and mcast echo, as they travel:
//
//   probe  "PING <token> <seq> <sent>"      token: 16 hex digits, new for every ping run;
//                                           seq: 1, 2, ...; sent: the pinger's monotonic clock
//                                           in nanoseconds when the probe left
//   reply  "ECHO <identity> <datagram>"     identity: "<host name>/<process id>" of the echo;
//                                           datagram: what it answers, byte for byte
//
// An echo answers every datagram that is not a reply, so that echoes never answer each other.
// The probe carries its own send time, so a pinger matches the replies of any number of
// responders to its probes without keeping a table per probe; several echoes on one host
// answer from the same address and port, and their identities tell them apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcast {

struct Probe {
  std::string_view Token;
  std::uint64_t Seq = 0;
  std::int64_t SentNs = 0;
};
std::string ProbeText(std::string_view token, std::uint64_t seq, std::int64_t sentNs);
// None for anything but a well-formed probe.
std::optional<Probe> ParseProbe(std::string_view datagram);

struct Reply {
  std::string_view Identity;
  std::string_view Answered;
};
bool IsReply(std::string_view datagram);
// Cut to the longest datagram when the answered one is near that already.
std::string ReplyText(std::string_view identity, std::string_view answered);
// None for anything but a reply with a non-empty identity.
std::optional<Reply> ParseReply(std::string_view datagram);

// "<host name>/<pid>" with every byte of the host name that is not a letter, a digit, '.', '-'
// or '_' as '_', so that an identity holds no blank and no control character.
std::string IdentityOf(std::string_view hostName, long pid);
// This process's identity.
std::string OwnIdentity();

}  // namespace mcast
