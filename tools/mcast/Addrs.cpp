// mcast addrs: the host's IPv4 addresses with the interface of each and whether the resolver
// gave it for the host's name, the adapters' hardware addresses with their interfaces, and the
// sources that the host's group memberships are joined from.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/common/Json.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

// One source filter of a group membership of this host, as /proc/net/mcfilter lists it.
struct TSourceFilter {
  std::string Interface, Group, Source;
  bool Included;  // joined from this source; else excluded from an any-source join
};

std::string WordAddress(const std::string& hex) {
  // The kernel prints the network-order word as a number.
  in_addr a{htonl(static_cast<in_addr_t>(std::stoul(hex, nullptr, 16)))};
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : hex;
}

std::vector<TSourceFilter> SourceFilters() {
  std::vector<TSourceFilter> filters;
  std::ifstream in("/proc/net/mcfilter");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string index, device, group, source;
    long included = 0, excluded = 0;
    if (!(fields >> index >> device >> group >> source >> included >> excluded)) continue;
    try {
      filters.push_back({device, WordAddress(group), WordAddress(source), included > 0});
    } catch (const std::exception&) {
      // A line of another layout: not ours to read.
    }
  }
  return filters;
}

}  // namespace

int Addrs(bool json) {
  const auto ips = TMulticastSocket::HostAddresses();
  const auto macs = TMulticastSocket::HardwareAddresses();
  const auto filters = SourceFilters();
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
    for (const auto& f : filters)
      std::printf("ssm  %s@%s  %s%s\n", f.Source.c_str(), f.Group.c_str(),
                  Shown(f.Interface).c_str(), f.Included ? "" : "  excluded");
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
  Json sources = Json::array();
  for (const auto& f : filters)
    sources.push_back({{"source", f.Source},
                       {"group", f.Group},
                       {"interface", f.Interface},
                       {"mode", f.Included ? "include" : "exclude"}});
  const Json all = {{"ipv4", plain},
                    {"addresses", detailed},
                    {"mac", mac},
                    {"hardware", hardware},
                    {"sources", sources}};
  std::printf("%s\n", tools::JsonText(all).c_str());
  return kOk;
}

}  // namespace mcast
