/*
 * Builds and parses the two texts of a ping run: a probe, "PING token seq time", and a reply,
 * "ECHO identity " followed by the datagram it answers. The token, number and send time come back
 * inside the reply, so the round trip can be worked out without a table of send times. Parsing
 * gives nothing for a text that does not fit.
 */
#include "tools/mcast/Probe.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <climits>

#include <skylark/MulticastSocket.h>

namespace mcast {
namespace {

constexpr std::string_view kPing = "PING ";
constexpr std::string_view kEcho = "ECHO ";

// The next blank-separated word of `rest`, which loses it and its blank.
std::string_view Word(std::string_view& rest) {
  const auto blank = rest.find(' ');
  std::string_view word = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
  return word;
}

template <class Number>
bool Parse(std::string_view text, Number& value) {
  // from_chars takes a minus for a signed Number, so a negative send time is turned away here.
  // "12x" fails below, because end stops before the x.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string ProbeText(std::string_view token, std::uint64_t seq, std::int64_t sentNs) {
  return std::string(kPing) + std::string(token) + " " + std::to_string(seq) + " " +
         std::to_string(sentNs);
}

std::optional<Probe> ParseProbe(std::string_view d) {
  if (d.substr(0, kPing.size()) != kPing) return std::nullopt;
  d.remove_prefix(kPing.size());
  Probe p;
  p.Token = Word(d);
  // Two blanks in a row give an empty word, which Parse refuses.
  const std::string_view seq = Word(d), sent = Word(d);
  if (p.Token.size() != 16 || !d.empty()) return std::nullopt;
  for (char c : p.Token)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  if (!Parse(seq, p.Seq) || !Parse(sent, p.SentNs)) return std::nullopt;
  return p;
}

bool IsReply(std::string_view d) {
  return d.substr(0, kEcho.size()) == kEcho;
}

std::string ReplyText(std::string_view identity, std::string_view answered) {
  std::string reply = std::string(kEcho) + std::string(identity) + " " + std::string(answered);
  if (reply.size() > static_cast<std::size_t>(skylark::TMulticastSocket::kMaxDatagram))
    reply.resize(skylark::TMulticastSocket::kMaxDatagram);
  return reply;
}

std::optional<Reply> ParseReply(std::string_view d) {
  if (!IsReply(d)) return std::nullopt;
  d.remove_prefix(kEcho.size());
  const auto blank = d.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return std::nullopt;
  return Reply{d.substr(0, blank), d.substr(blank + 1)};
}

std::string IdentityOf(std::string_view hostName, long pid) {
  std::string id;
  // A blank in the name would end the identity early in ParseReply: "my host" with pid 7 becomes
  // "my_host/7".
  for (char c : hostName)
    id += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_';
  if (id.empty()) id = "unnamed";
  return id + "/" + std::to_string(pid);
}

std::string OwnIdentity() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is never handed out, so a name that fills the rest is still terminated. A
  // failure leaves the name empty, which IdentityOf turns into "unnamed".
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return IdentityOf(name, static_cast<long>(::getpid()));
}

}  // namespace mcast
