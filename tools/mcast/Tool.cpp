#include "tools/mcast/Tool.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <variant>

#include "tools/mcast/PortHolder.h"

namespace mcast {
namespace {

constexpr const char* kTakeIPv6 = "IPv6 groups take -6 or an IPv6 -g";
constexpr const char* kTakeIPv4 = "IPv4 groups take an IPv4 -g, without -6";

const char* OtherFamilyHint(bool ipv6) {
  return ipv6 ? kTakeIPv4 : kTakeIPv6;
}

bool ReadsIPv4(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// An IPv6 address, with a zone or not.
bool ReadsIPv6(const std::string& text) {
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &parsed) == 1;
}

std::string Unbracketed(const std::string& text) {
  const std::string t = skylark::Trim(text);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']' ? t.substr(1, t.size() - 2) : text;
}

// The entries of a list separated by commas, each without blanks around it.
std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> entries;
  for (std::size_t at = 0; !text.empty() && at <= text.size();) {
    const auto comma = std::min(text.find(',', at), text.size());
    entries.push_back(skylark::Trim(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return entries;
}

// Whether an entry of `text` is an address of the other family than the component's: IPv6 text
// has colons, which no IPv4 address has.
bool OfOtherFamily(const std::string& text, bool ipv6) {
  for (const auto& e : Entries(text))
    if (ipv6 ? ReadsIPv4(e) : e.find(':') != std::string::npos) return true;
  return false;
}

// "this host's addresses are 127.0.1.1, 127.0.0.1 (lo), 10.0.0.2 (eth1)"; for IPv6 "this
// host's IPv6 addresses are fd00::2 (eth1), ::1 (lo, no multicast)".
std::string HostAddresses(bool ipv6) {
  const auto all = HostAddressesOf(ipv6);
  if (all.empty()) return std::string("this host has no ") + (ipv6 ? "IPv6" : "IPv4") + " address";
  std::string list;
  for (const auto& a : all) {
    std::string where = a.Interface.empty() ? "" : Shown(a.Interface);
    if (!a.Multicast) where += std::string(where.empty() ? "" : ", ") + "no multicast";
    list += (list.empty() ? "" : ", ") + a.Address + (where.empty() ? "" : " (" + where + ")");
  }
  return std::string("this host's ") + (ipv6 ? "IPv6 " : "") + "addresses are " + list;
}

// The address that -i names: an address as given, or an interface's first address of the
// family.
std::string LocalAddressFor(const std::string& given, bool ipv6) {
  const std::string name = skylark::Trim(given);
  const char* family = ipv6 ? "IPv6" : "IPv4";
  if (ipv6 ? ReadsIPv6(name) : ReadsIPv4(name)) return given;
  if (ipv6 ? ReadsIPv4(name) : ReadsIPv6(name))
    throw ToolError(kUsage, "-i " + Shown(given) + " is an " + (ipv6 ? "IPv4" : "IPv6") +
                                " address; " + OtherFamilyHint(ipv6));
  for (const auto& a : HostAddressesOf(ipv6))
    if (a.Interface == name) return a.Address;
  if (::if_nametoindex(name.c_str()) == 0)
    throw ToolError(kUsage, "-i " + Shown(given) + " is neither an " + family +
                                " address nor an interface of this host; " + HostAddresses(ipv6));
  std::string sentence = "interface " + Shown(given) + " has no " + family +
                         " address, or is down; " + HostAddresses(ipv6);
  for (const auto& a : HostAddressesOf(!ipv6))
    if (a.Interface == name) {
      sentence += std::string("; ") + OtherFamilyHint(ipv6);
      break;
    }
  throw ToolError(kUsage, sentence);
}

}  // namespace

std::string NewValue(const skylark::TComponent& fresh, const char* property) {
  const skylark::TPropInfo* p = skylark::GetPropInfo(fresh.ClassType(), property);
  // Forms store GroupAddress whatever it holds, so it has no default: the constructor's value.
  const skylark::TPropValue value = p->Default ? *p->Default : p->Get(fresh);
  if (const auto* text = std::get_if<String>(&value)) return *text;
  return p->Text(value);
}

std::string Rule(const skylark::TComponent& fresh, const char* property) {
  return skylark::GetPropInfo(fresh.ClassType(), property)->Rule(fresh);
}

GroupAndSources SplitGroup(const CommonOptions& o) {
  GroupAndSources split{o.Group, ""};
  auto add = [&](const std::string& sources) {
    for (const auto& e : Entries(sources))
      split.Sources += (split.Sources.empty() ? "" : ",") + Unbracketed(e);
  };
  for (const auto& s : o.Sources) add(s);
  if (!o.Group) return split;
  // The last '@': a group has none, so what comes before it is the sources.
  const auto at = o.Group->rfind('@');
  split.Group = Unbracketed(at == std::string::npos ? *o.Group : o.Group->substr(at + 1));
  if (at == std::string::npos) return split;
  const std::string sources = o.Group->substr(0, at);
  if (sources.empty())
    split.Sources += ",";  // "@G" names no source: the writer says so
  else
    add(sources);
  return split;
}

bool UsesIPv6(const CommonOptions& o) {
  const auto group = SplitGroup(o).Group;
  return o.IPv6 || (group && group->find(':') != std::string::npos);
}

std::unique_ptr<TGroupSocket> MakeSocket(const CommonOptions& o, bool canRead, bool canWrite) {
  const bool ipv6 = UsesIPv6(o);
  auto s = TGroupSocket::Make(ipv6);
  if (o.Interface) {
    const std::string address = LocalAddressFor(*o.Interface, ipv6);
    s->SetLocalIP(address);
    // IPv6's reasons say more than that the address is not the host's (a zone it lacks).
    if (s->LastErrorCode() && ipv6)
      throw ToolError(kUsage, "-i " + Shown(*o.Interface) + ": " + Shown(s->LastError()));
    if (s->LastErrorCode())
      throw ToolError(kUsage, "interface " + Shown(address) + " is not an address of this host; " +
                                  HostAddresses(ipv6));
  } else if (s->LocalAddress().empty()) {
    throw ToolError(kFailure, "no interface to use: " + HostAddresses(ipv6) +
                                  "; give an address or an interface name with -i");
  }
  // A value that the component refuses is told in its own words, which name the rule; where
  // `addresses` are of the other family, the sentence says how to ask for that one.
  auto refused = [&](const std::string& option, const std::string& value,
                     const std::string& addresses) {
    std::string sentence = option + " " + Shown(value) + ": " + Shown(s->LastError());
    if (OfOtherFamily(addresses, ipv6)) sentence += std::string("; ") + OtherFamilyHint(ipv6);
    return ToolError(kUsage, sentence);
  };
  const GroupAndSources split = SplitGroup(o);
  if (split.Group) {
    s->SetGroupAddress(*split.Group);
    if (s->LastErrorCode()) throw refused("-g", *o.Group, *split.Group);
  }
  if (!split.Sources.empty()) {
    s->SetSourceAddress(split.Sources);
    if (s->LastErrorCode())
      throw refused(o.Sources.empty() ? "-g" : "-s", o.Sources.empty() ? *o.Group : split.Sources,
                    split.Sources);
  }
  auto size = [&](const char* option, std::optional<std::int32_t> value,
                  void (TGroupSocket::*set)(std::int32_t)) {
    if (!value) return;
    (s.get()->*set)(*value);
    if (s->LastErrorCode()) throw refused(option, std::to_string(*value), "");
  };
  size("--sndbuf", o.SendBuf, &TGroupSocket::SetSendBufSize);
  size("--rcvbuf", o.RecvBuf, &TGroupSocket::SetRecvBufSize);
  size("--kernel-rcvbuf", o.KernelRecvBuf, &TGroupSocket::SetKernelRecvBufSize);
  size("--ttl", o.TimeToLive, &TGroupSocket::SetTimeToLive);
  if (o.NoLoop) s->SetMulticastLoop(false);
  if (o.Port) {
    // Port 0 would bind a port of the kernel's choosing that no peer knows, and sends to it
    // fail.
    if (*o.Port == 0) throw ToolError(kUsage, "port 0 cannot be a group port; use 1 to 65535");
    if (*o.Port < 0 || *o.Port > 65535)
      throw ToolError(kUsage,
                      "port " + std::to_string(*o.Port) + " is out of range; use 1 to 65535");
    s->SetGroupPort(*o.Port);
  }
  s->SetCanRead(canRead);
  s->SetCanWrite(canWrite);
  return s;
}

std::string ReceiveStopped(const TGroupSocket& s) {
  const String error = s.ReceiveError();
  if (error.empty()) return "";
  return "the receive thread ended: the handler raised \"" + Shown(error) +
         "\"; nothing more is received";
}

std::vector<std::string> SourcesOf(const TGroupSocket& s) {
  return Entries(s.SourceAddress());
}

std::string HostPort(const std::string& address, long port) {
  const std::string p = std::to_string(port);
  return address.find(':') != std::string::npos ? "[" + address + "]:" + p : address + ":" + p;
}

std::string GroupText(const TGroupSocket& s) {
  std::string sources;
  for (const auto& a : SourcesOf(s)) sources += (sources.empty() ? "" : ",") + a;
  return (sources.empty() ? "" : sources + "@") + HostPort(s.GroupAddress(), s.GroupPort());
}

std::string Describe(const TGroupSocket& s) {
  return GroupText(s) + " on " + s.LocalAddress();
}

namespace {

// Who holds the port that the open found taken.
std::vector<std::string> PortHolders(const TGroupSocket& s) {
  const auto port = static_cast<std::uint16_t>(s.GroupPort());
  if (s.IPv6()) {
    // The own socket's bind is the first: to LocalAddress.
    in6_addr local{};
    const std::string text = skylark::Trim(s.LocalAddress());
    ::inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &local);
    return UdpPortHolders6(port, local);
  }
  // The address the component binds: the wildcard when it reads, LocalAddress when not.
  return UdpPortHolders(port,
                        s.CanRead() ? htonl(INADDR_ANY) : ::inet_addr(s.LocalAddress().c_str()));
}

// What to do about a port that a socket without SO_REUSEADDR holds: the component always sets
// it, so mcast instances share a port and only such a socket can keep them out.
std::string BusyPortAdvice(const TGroupSocket& s) {
  const auto holders = PortHolders(s);
  std::string who;
  if (holders.empty()) {
    who = "another program";
  } else {
    for (const auto& h : holders) who += (who.empty() ? "" : ", ") + h;
    if (holders.size() > 1) who = "one of " + who;
  }
  return who + " holds UDP port " + std::to_string(static_cast<std::uint16_t>(s.GroupPort())) +
         " without SO_REUSEADDR; end it or choose another port with -p";
}

}  // namespace

void Open(TGroupSocket& s) {
  s.SetActived(true);
  if (s.Actived()) {
    // Open all the same: the note says what the kernel granted of --kernel-rcvbuf.
    if (s.LastErrorCode() == skylark::TMulticastError::RecvBufCapped)
      std::fprintf(stderr, "mcast: note: %s\n", Shown(s.LastError()).c_str());
    return;
  }
  const std::string why = s.LastError();
  std::string sentence = "cannot open " + Describe(s) + (why.empty() ? "" : ": " + Shown(why));
  if (s.LastErrorCode() == std::errc::address_in_use) sentence += "; " + BusyPortAdvice(s);
  throw ToolError(kFailure, sentence);
}

std::string SendRefusal(const TGroupSocket& s) {
  const std::string why = s.LastError();
  return why.empty() ? "" : ": " + Shown(why);
}

void TReceiveWatch::operator()(const void* buffer, std::int32_t len, const String& fromIP,
                               std::uint16_t fromPort) {
  try {
    FHandler(buffer, len, fromIP, fromPort);
  } catch (...) {
    FEnded = true;
    FStop.Wake();
    throw;
  }
}

}  // namespace mcast
