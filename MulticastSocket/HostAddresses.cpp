// The host's IPv4 addresses: the resolver's for the host's own name, then the interfaces'.
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include <skylark/MulticastSocket.h>
#include "platform/sockets.h"

namespace skylark {
namespace {

// The resolver's IPv4 addresses for the host's name, in its order; none when the name cannot
// be had or does not resolve.
std::vector<in_addr> ResolverAddresses() {
  std::vector<in_addr> out;
  char name[255] = {};
  if (sys::gethostname(name, 254) == sys::kSocketError) return out;
  // A reentrant lookup keeps the resolver's order (getaddrinfo would sort the addresses) and
  // gives each caller storage of its own, so threads may ask at the same time.
  sys::HostEntry host;
  if (sys::gethostbyname(name, host) != 0) return out;
  char** addresses = host.Entry.h_addr_list;
  if (addresses == nullptr) return out;
  for (; *addresses != nullptr; ++addresses) {
    in_addr address;
    std::memcpy(&address, *addresses, sizeof address);
    out.push_back(address);
  }
  return out;
}

}  // namespace

std::vector<TMulticastSocket::THostAddress> TMulticastSocket::HostAddresses() {
  const std::vector<in_addr> resolved = ResolverAddresses();
  // A host that lists no interface still has the resolver's addresses.
  std::vector<sys::InterfaceAddress> interfaces;
  if (sys::getifaddrs(interfaces) != 0) interfaces.clear();

  std::vector<THostAddress> out;
  out.reserve(resolved.size() + interfaces.size());
  for (const in_addr& address : resolved) {
    auto carrier = std::find_if(interfaces.begin(), interfaces.end(),
                                [&](const auto& i) { return i.Address.s_addr == address.s_addr; });
    out.push_back({sys::inet_ntoa(address),
                   carrier != interfaces.end() ? String(carrier->Interface) : String(), true});
  }
  // The resolver's entries keep their duplicates, as the resolver gave them; an interface
  // address is added once, and only when nothing before it listed the same address.
  for (const auto& i : interfaces) {
    if ((i.Flags & IFF_UP) == 0) continue;
    String text = sys::inet_ntoa(i.Address);
    if (std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.Address == text; }))
      continue;
    out.push_back({std::move(text), i.Interface, false});
  }
  return out;
}

void TMulticastSocket::LocalIPs(TStringList& list) {
  for (auto& address : HostAddresses()) list.Add(std::move(address.Address));
}

bool TMulticastSocket::LocalIPValid(String& address) {
  TStringList hostAddresses;
  LocalIPs(hostAddresses);
  // Trim would take a NUL for a blank, and every parser of the text stops at it.
  if (hostAddresses.Count() == 0 || address.find('\0') != String::npos) return false;
  if (address.empty()) {
    address = hostAddresses[0];
    return true;
  }
  // Texts are compared, not addresses: "127.000.0.1" is not "127.0.0.1". Only the compared
  // copies lose their blanks; the caller's text stays as it was written.
  const String wanted = Trim(address);
  for (const String& entry : hostAddresses.Items())
    if (Trim(entry) == wanted) return true;
  return false;
}

}  // namespace skylark
