// mcast addrs: the host's IPv4 addresses with the interface of each and whether the resolver
// gave it for the host's name, and the adapters' hardware addresses.
#include <algorithm>
#include <cstdio>

#include "tools/mcast/Format.h"
#include "tools/mcast/Tool.h"

namespace mcast {

int Addrs(bool json) {
  const auto ips = TMulticastSocket::HostAddresses();
  skylark::TStringList macs;
  TMulticastSocket::LocalMAC(macs);
  if (!json) {
    std::size_t width = 1;
    for (const auto& a : ips) width = std::max(width, Shown(a.Interface).size());
    for (const auto& a : ips) {
      const std::string where = a.Interface.empty() ? "-" : Shown(a.Interface);
      std::printf("ipv4 %-15s  %-*s%s\n", a.Address.c_str(), static_cast<int>(width), where.c_str(),
                  a.FromResolver ? "  from the resolver" : "");
    }
    for (const auto& a : macs.Items()) std::printf("mac  %s\n", a.c_str());
    return kOk;
  }
  // "ipv4" stays the plain list of addresses that it always was; "addresses" tells more.
  std::string plain = "[", detailed = "[";
  for (const auto& a : ips) {
    const char* comma = plain.size() > 1 ? "," : "";
    plain += comma + JsonString(a.Address);
    detailed += std::string(comma) + "{\"address\":" + JsonString(a.Address) +
                ",\"interface\":" + (a.Interface.empty() ? "null" : JsonString(a.Interface)) +
                ",\"resolver\":" + (a.FromResolver ? "true" : "false") + "}";
  }
  std::string mac = "[";
  for (const auto& a : macs.Items()) mac += (mac.size() > 1 ? "," : "") + JsonString(a);
  std::printf("{\"ipv4\":%s],\"addresses\":%s],\"mac\":%s]}\n", plain.c_str(), detailed.c_str(),
              mac.c_str());
  return kOk;
}

}  // namespace mcast
