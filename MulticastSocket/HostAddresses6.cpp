// The host's IPv6 addresses: the resolver's for the host's own name, then the interfaces'.
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include <skylark/MulticastSocket.h>
#include "MulticastSocket/Address6.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// The resolver's IPv6 addresses for the host's name, in its order, as the IPv4 ones are had.
std::vector<in6_addr> ResolverAddresses6() {
  std::vector<in6_addr> out;
  char name[255] = {};
  if (sys::gethostname(name, 254) == sys::kSocketError) return out;
  sys::HostEntry host;
  if (sys::gethostbyname6(name, host) != 0 || host.Entry.h_length != sizeof(in6_addr)) return out;
  for (char** a = host.Entry.h_addr_list; a != nullptr && *a != nullptr; ++a) {
    in6_addr address;
    std::memcpy(&address, *a, sizeof address);
    out.push_back(address);
  }
  return out;
}

bool CarriesMulticast(unsigned flags) {
  return (flags & IFF_UP) != 0 && (flags & IFF_MULTICAST) != 0 && (flags & IFF_LOOPBACK) == 0;
}

bool Same(const in6_addr& a, const in6_addr& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

std::vector<TMulticastSocket6::THostAddress> TMulticastSocket6::HostAddresses() {
  const std::vector<in6_addr> resolved = ResolverAddresses6();
  std::vector<sys::InterfaceAddress6> interfaces;
  if (sys::getifaddrs6(interfaces) != 0) interfaces.clear();

  std::vector<THostAddress> out;
  for (const in6_addr& address : resolved) {
    // The resolver knows no zones: a link-local address it gives is on whichever link has it.
    auto carrier = std::find_if(interfaces.begin(), interfaces.end(),
                                [&](const auto& i) { return Same(i.Address, address); });
    const bool found = carrier != interfaces.end();
    out.push_back({sys::inet_ntop6(address), found ? String(carrier->Interface) : String(), true,
                   found && CarriesMulticast(carrier->Flags)});
  }
  for (const auto& i : interfaces) {
    if ((i.Flags & IFF_UP) == 0) continue;
    String text = AddressText6(i.Address, i.ScopeId);
    if (std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.Address == text; }))
      continue;
    out.push_back({std::move(text), i.Interface, false, CarriesMulticast(i.Flags)});
  }
  return out;
}

void TMulticastSocket6::LocalIPs(TStringList& list) {
  for (auto& address : HostAddresses()) list.Add(std::move(address.Address));
}

bool TMulticastSocket6::LocalIPValid(String& address) {
  const std::vector<THostAddress> host = HostAddresses();
  if (host.empty() || address.find('\0') != String::npos) return false;
  if (address.empty()) {
    auto first = std::find_if(host.begin(), host.end(), [](const auto& a) { return a.Multicast; });
    address = (first != host.end() ? *first : host.front()).Address;
    return true;
  }
  // Addresses are compared, not texts: IPv6 has many spellings of one address. A link-local
  // one matches only with its own zone.
  String why;
  const auto wanted = ParseAddress6(Trim(address), why);
  if (!wanted) return false;
  for (const auto& entry : host) {
    const auto listed = ParseAddress6(entry.Address, why);
    if (listed && Same(listed->Address, wanted->Address) && listed->Zone == wanted->Zone)
      return true;
  }
  return false;
}

}  // namespace skylark
