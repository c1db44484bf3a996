#include "tools/mcast/Tool.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <variant>

#include "tools/mcast/PortHolder.h"

namespace mcast {
namespace {

// "this host's addresses are 127.0.1.1, 127.0.0.1 (lo), 10.0.0.2 (eth1)"
std::string HostAddresses() {
  const auto all = TMulticastSocket::HostAddresses();
  if (all.empty()) return "this host has no IPv4 address";
  std::string list;
  for (const auto& a : all)
    list += (list.empty() ? "" : ", ") + a.Address +
            (a.Interface.empty() ? "" : " (" + Shown(a.Interface) + ")");
  return "this host's addresses are " + list;
}

// The address that -i names: an address as given, or an interface's first address.
std::string LocalAddressFor(const std::string& given) {
  const std::string name = skylark::Trim(given);
  in_addr parsed{};
  if (::inet_pton(AF_INET, name.c_str(), &parsed) == 1) return given;
  for (const auto& a : TMulticastSocket::HostAddresses())
    if (a.Interface == name) return a.Address;
  if (::if_nametoindex(name.c_str()) == 0)
    throw ToolError(kUsage, "-i " + Shown(given) +
                                " is neither an IPv4 address nor an interface of this host; " +
                                HostAddresses());
  throw ToolError(
      kUsage, "interface " + Shown(given) + " has no IPv4 address, or is down; " + HostAddresses());
}

}  // namespace

std::string NewValue(const TMulticastSocket& fresh, const char* property) {
  const skylark::TPropInfo* p = skylark::GetPropInfo(fresh.ClassType(), property);
  // Forms store GroupAddress whatever it holds, so it has no default: the constructor's value.
  const skylark::TPropValue value = p->Default ? *p->Default : p->Get(fresh);
  if (const auto* text = std::get_if<String>(&value)) return *text;
  return p->Text(value);
}

std::string Rule(const TMulticastSocket& fresh, const char* property) {
  return skylark::GetPropInfo(fresh.ClassType(), property)->Rule(fresh);
}

GroupAndSources SplitGroup(const CommonOptions& o) {
  GroupAndSources split{o.Group, ""};
  for (const auto& s : o.Sources) split.Sources += (split.Sources.empty() ? "" : ",") + s;
  if (!o.Group) return split;
  // The last '@': a group has none, so what comes before it is the sources.
  const auto at = o.Group->rfind('@');
  if (at == std::string::npos) return split;
  split.Group = o.Group->substr(at + 1);
  const std::string sources = o.Group->substr(0, at);
  split.Sources += (split.Sources.empty() || sources.empty() ? "" : ",") + sources;
  if (sources.empty()) split.Sources += ",";  // "@G" names no source: the writer says so
  return split;
}

std::unique_ptr<TMulticastSocket> MakeSocket(const CommonOptions& o, bool canRead, bool canWrite) {
  auto s = std::make_unique<TMulticastSocket>(nullptr);
  if (o.Interface) {
    const std::string address = LocalAddressFor(*o.Interface);
    s->SetLocalIP(address);
    if (s->LastErrorCode())
      throw ToolError(kUsage, "interface " + Shown(address) + " is not an address of this host; " +
                                  HostAddresses());
  } else if (s->LocalAddress().empty()) {
    throw ToolError(kFailure, "no interface to use: " + HostAddresses() +
                                  "; give an address or an interface name with -i");
  }
  // A value that the component refuses is told in its own words, which name the rule.
  auto refused = [&](const std::string& option, const std::string& value) {
    return ToolError(kUsage, option + " " + Shown(value) + ": " + Shown(s->LastError()));
  };
  const GroupAndSources split = SplitGroup(o);
  if (split.Group) {
    s->SetGroupAddress(*split.Group);
    if (s->LastErrorCode()) throw refused("-g", *o.Group);
  }
  if (!split.Sources.empty()) {
    s->SetSourceAddress(split.Sources);
    if (s->LastErrorCode())
      throw refused(o.Sources.empty() ? "-g" : "-s", o.Sources.empty() ? *o.Group : split.Sources);
  }
  auto size = [&](const char* option, std::optional<std::int32_t> value,
                  void (TMulticastSocket::*set)(std::int32_t)) {
    if (!value) return;
    (s.get()->*set)(*value);
    if (s->LastErrorCode()) throw refused(option, std::to_string(*value));
  };
  size("--sndbuf", o.SendBuf, &TMulticastSocket::SetSendBufSize);
  size("--rcvbuf", o.RecvBuf, &TMulticastSocket::SetRecvBufSize);
  size("--kernel-rcvbuf", o.KernelRecvBuf, &TMulticastSocket::SetKernelRecvBufSize);
  size("--ttl", o.TimeToLive, &TMulticastSocket::SetTimeToLive);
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

std::string ReceiveStopped(const TMulticastSocket& s) {
  const String error = s.ReceiveError();
  if (error.empty()) return "";
  return "the receive thread ended: the handler raised \"" + Shown(error) +
         "\"; nothing more is received";
}

std::vector<std::string> SourcesOf(const TMulticastSocket& s) {
  std::vector<std::string> sources;
  const std::string text = s.SourceAddress();
  for (std::size_t at = 0; !text.empty() && at <= text.size();) {
    const auto comma = std::min(text.find(',', at), text.size());
    sources.push_back(skylark::Trim(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return sources;
}

std::string GroupText(const TMulticastSocket& s) {
  std::string sources;
  for (const auto& a : SourcesOf(s)) sources += (sources.empty() ? "" : ",") + a;
  return (sources.empty() ? "" : sources + "@") + s.GroupAddress() + ":" +
         std::to_string(s.GroupPort());
}

std::string Describe(const TMulticastSocket& s) {
  return GroupText(s) + " on " + s.LocalAddress();
}

namespace {

// The address the component binds: the wildcard when it reads, LocalAddress when not.
in_addr_t BindAddress(const TMulticastSocket& s) {
  return s.CanRead() ? htonl(INADDR_ANY) : ::inet_addr(s.LocalAddress().c_str());
}

// What to do about a port that a socket without SO_REUSEADDR holds: the component always sets
// it, so mcast instances share a port and only such a socket can keep them out.
std::string BusyPortAdvice(const TMulticastSocket& s) {
  const auto port = static_cast<std::uint16_t>(s.GroupPort());
  const auto holders = UdpPortHolders(port, BindAddress(s));
  std::string who;
  if (holders.empty()) {
    who = "another program";
  } else {
    for (const auto& h : holders) who += (who.empty() ? "" : ", ") + h;
    if (holders.size() > 1) who = "one of " + who;
  }
  return who + " holds UDP port " + std::to_string(port) +
         " without SO_REUSEADDR; end it or choose another port with -p";
}

}  // namespace

void Open(TMulticastSocket& s) {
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

std::string SendRefusal(const TMulticastSocket& s) {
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
