// mcast addrs: the host's IPv4 addresses and its adapters' hardware addresses.
#include <cstdio>

#include "tools/mcast/Format.h"
#include "tools/mcast/Tool.h"

namespace mcast {

int Addrs(bool json) {
  skylark::TStringList ips, macs;
  TMulticastSocket::LocalIPs(ips);
  TMulticastSocket::LocalMAC(macs);
  if (!json) {
    for (const auto& a : ips.Items()) std::printf("ipv4 %s\n", a.c_str());
    for (const auto& a : macs.Items()) std::printf("mac  %s\n", a.c_str());
    return kOk;
  }
  auto array = [](const skylark::TStringList& list) {
    std::string out = "[";
    for (const auto& a : list.Items()) out += (out.size() > 1 ? "," : "") + JsonString(a);
    return out + "]";
  };
  std::printf("{\"ipv4\":%s,\"mac\":%s}\n", array(ips).c_str(), array(macs).c_str());
  return kOk;
}

}  // namespace mcast
