// mcast addrs: the host's IPv4 addresses with the interface of each and whether the resolver
// gave it for the host's name, and the adapters' hardware addresses with their interfaces.
#include <algorithm>
#include <cstdio>

#include "tools/common/Json.h"
#include "tools/mcast/Tool.h"

namespace mcast {

int Addrs(bool json) {
  const auto ips = TMulticastSocket::HostAddresses();
  const auto macs = TMulticastSocket::HardwareAddresses();
  auto where = [](const String& interface) {
    return interface.empty() ? std::string("-") : Shown(interface);
  };
  if (!json) {
    std::size_t width = 1;
    for (const auto& a : ips) width = std::max(width, where(a.Interface).size());
    for (const auto& a : ips)
      std::printf("ipv4 %-17s  %-*s%s\n", a.Address.c_str(), static_cast<int>(width),
                  where(a.Interface).c_str(), a.FromResolver ? "  from the resolver" : "");
    for (const auto& m : macs)
      std::printf("mac  %-17s  %s\n", m.Address.c_str(), where(m.Interface).c_str());
    return kOk;
  }
  // "ipv4" and "mac" stay the plain lists that they always were; "addresses" and "hardware"
  // tell more.
  using tools::Json;
  Json plain = Json::array(), detailed = Json::array(), mac = Json::array(),
       hardware = Json::array();
  auto interface = [](const String& name) { return name.empty() ? Json(nullptr) : Json(name); };
  for (const auto& a : ips) {
    plain.push_back(a.Address);
    detailed.push_back({{"address", a.Address},
                        {"interface", interface(a.Interface)},
                        {"resolver", a.FromResolver}});
  }
  for (const auto& m : macs) {
    mac.push_back(m.Address);
    hardware.push_back({{"address", m.Address}, {"interface", interface(m.Interface)}});
  }
  const Json all = {{"ipv4", plain}, {"addresses", detailed}, {"mac", mac}, {"hardware", hardware}};
  std::printf("%s\n", tools::JsonText(all).c_str());
  return kOk;
}

}  // namespace mcast
