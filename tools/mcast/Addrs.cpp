// mcast addrs: the host's IPv4 and IPv6 addresses with the interface of each and whether the
// resolver gave it for the host's name, the adapters' hardware addresses with their interfaces,
// and the sources that the host's group memberships are joined from (IGMPv3 and MLDv2).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

// An IPv6 address as mcfilter6 prints it: 32 hex digits in the order of its bytes.
std::string Hex32Address(const std::string& hex) {
  in6_addr a{};
  if (hex.size() != 32) throw std::invalid_argument(hex);
  for (int i = 0; i < 16; ++i)
    a.s6_addr[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  char text[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &a, text, sizeof text) ? text : hex;
}

// The filters of /proc/net/mcfilter (IPv4) or mcfilter6, whose lines have the same fields.
void SourceFilters(const char* table, std::string (*address)(const std::string&),
                   std::vector<TSourceFilter>& filters) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string index, device, group, source;
    long included = 0, excluded = 0;
    if (!(fields >> index >> device >> group >> source >> included >> excluded)) continue;
    try {
      filters.push_back({device, address(group), address(source), included > 0});
    } catch (const std::exception&) {
      // A line of another layout: not ours to read.
    }
  }
}

std::vector<TSourceFilter> SourceFilters() {
  std::vector<TSourceFilter> filters;
  SourceFilters("/proc/net/mcfilter", &WordAddress, filters);
  SourceFilters("/proc/net/mcfilter6", &Hex32Address, filters);
  return filters;
}

}  // namespace

int Addrs(bool json) {
  const auto ips = TMulticastSocket::HostAddresses();
  const auto ips6 = TMulticastSocket6::HostAddresses();
  const auto macs = TMulticastSocket::HardwareAddresses();
  const auto filters = SourceFilters();
  auto where = [](const String& interface) {
    return interface.empty() ? std::string("-") : Shown(interface);
  };
  if (!json) {
    std::size_t width = 1;
    for (const auto& a : ips) width = std::max(width, where(a.Interface).size());
    for (const auto& a : ips6) width = std::max(width, where(a.Interface).size());
    std::size_t width6 = 17;
    for (const auto& a : ips6) width6 = std::max(width6, a.Address.size());
    for (const auto& a : ips)
      std::printf("ipv4 %-17s  %-*s%s\n", a.Address.c_str(), static_cast<int>(width),
                  where(a.Interface).c_str(), a.FromResolver ? "  from the resolver" : "");
    // An address whose interface carries no multicast (lo, or one that is down) cannot be an
    // IPv6 component's LocalAddress for an open.
    for (const auto& a : ips6) {
      const std::string line =
          "ipv6 " + std::string(a.Address) + std::string(width6 - a.Address.size(), ' ') + "  " +
          where(a.Interface) + std::string(width - where(a.Interface).size(), ' ') +
          (a.FromResolver ? "  from the resolver" : "") + (a.Multicast ? "" : "  no multicast");
      std::printf("%s\n", line.substr(0, line.find_last_not_of(' ') + 1).c_str());
    }
    for (const auto& m : macs)
      std::printf("mac  %-17s  %s\n", m.Address.c_str(), where(m.Interface).c_str());
    for (const auto& f : filters)
      std::printf("ssm  %s@%s  %s%s\n", f.Source.c_str(), f.Group.c_str(),
                  Shown(f.Interface).c_str(), f.Included ? "" : "  excluded");
    return kOk;
  }
  // "ipv4" and "mac" stay the plain lists that they always were; "addresses" and "hardware"
  // tell more, "ipv6" and "addresses6" the same for IPv6.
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
  Json plain6 = Json::array(), detailed6 = Json::array();
  for (const auto& a : ips6) {
    plain6.push_back(a.Address);
    detailed6.push_back({{"address", a.Address},
                         {"interface", interface(a.Interface)},
                         {"resolver", a.FromResolver},
                         {"multicast", a.Multicast}});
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
  const Json all = {
      {"ipv4", plain}, {"addresses", detailed}, {"ipv6", plain6},    {"addresses6", detailed6},
      {"mac", mac},    {"hardware", hardware},  {"sources", sources}};
  std::printf("%s\n", tools::JsonText(all).c_str());
  return kOk;
}

}  // namespace mcast
