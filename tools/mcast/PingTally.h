// What a ping run counts: the probes sent, and for each responder its first reply to each
// probe, its duplicates and its round-trip times. No clock and no output: the pinger gives the
// times and prints.
//
// Loss is counted from each responder's first reply, as other multicast ping tools count it:
// behind a switch that snoops IGMP, the pinger's first probes go out before its membership
// report has reached the switch, and the replies to them cannot reach it, on a network that
// loses nothing. So a responder's probes are those from the first it answered on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/mcast/RoundTrips.h"

namespace mcast {

class TPingTally {
 public:
  // Counts the next probe as sent and gives its sequence number: 1, 2, ...
  std::uint64_t CountProbe();
  long long Sent() const { return static_cast<long long>(FAnswers.size()); }

  struct TReply {
    bool Duplicate;  // this responder answered this probe before
    bool First;      // the first answer of any responder to this probe
  };
  // A reply of `identity`, heard from `from`, to probe `seq` after `ms`. None, and nothing
  // counted, for a probe that was never sent: a reply can carry any number.
  std::optional<TReply> Reply(const std::string& identity, const std::string& from,
                              std::uint64_t seq, double ms);

  // The distinct responders that answered probe `seq` (0 for one never sent).
  std::uint32_t Answers(std::uint64_t seq) const;
  std::size_t Responders() const { return FOrder.size(); }
  // First replies, of every responder to every probe.
  long long Received() const { return FReceived; }
  // The probes counted for loss, of every responder: from its first reply on.
  long long Counted() const;

  struct TResponder {
    std::string Identity;
    std::string From;  // where its first reply came from
    long long Received = 0, Duplicates = 0;
    std::optional<RoundTrips> Times;
    std::uint64_t FirstSeq = 0;  // the first probe it answered
    long long Counted = 0;       // the probes from that one on, sent so far
  };
  // In the order of their first replies.
  std::vector<TResponder> ByResponder() const;
  long long Duplicates() const;
  // Of every first reply.
  std::optional<RoundTrips> Times() const;

 private:
  struct TReplies {
    std::string From;
    std::vector<bool> Seen;     // by sequence number
    std::vector<double> Times;  // of its first reply to each probe, in milliseconds
    long long Duplicates = 0;
    std::uint64_t FirstSeq = 0;  // the lowest probe answered
  };

  std::vector<std::uint32_t> FAnswers;  // by sequence number - 1
  std::map<std::string, TReplies> FResponders;
  std::vector<std::string> FOrder;  // identities in the order of their first reply
  long long FReceived = 0;
};

}  // namespace mcast
