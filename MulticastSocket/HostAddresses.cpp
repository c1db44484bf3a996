// The host's IPv4 addresses, as the resolver gives them for the host's own name.
#include <cstring>

#include "MulticastSocket/MulticastSocket.h"
#include "platform/sockets.h"

namespace skylark {

void TMulticastSocket::LocalIPs(TStringList& list) {
  char name[255] = {};
  if (sys::gethostname(name, 254) == sys::kSocketError) return;
  // A reentrant lookup keeps the resolver's order (getaddrinfo would sort the addresses) and
  // gives each caller storage of its own, so threads may ask at the same time.
  sys::HostEntry host;
  if (sys::gethostbyname(name, host) != 0) return;
  char** addresses = host.Entry.h_addr_list;
  if (addresses == nullptr) return;
  for (; *addresses != nullptr; ++addresses) {
    in_addr address;
    std::memcpy(&address, *addresses, sizeof address);
    list.Add(sys::inet_ntoa(address));
  }
}

bool TMulticastSocket::LocalIPValid(String& address) {
  TStringList hostAddresses;
  LocalIPs(hostAddresses);
  if (hostAddresses.Count() == 0) return false;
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
