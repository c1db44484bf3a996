// The adapter source on Linux, from getifaddrs(3): its AF_PACKET entries carry each link's
// index and hardware address, read from the kernel's link table (netlink RTM_GETLINK).
#include "platform/adapters.h"
#include "platform/hardware_address.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#ifdef SKYLARK_SOCKETS_REAL_NS
namespace SKYLARK_SOCKETS_REAL_NS {
#include "platform/adapters_calls.inc"
}  // namespace SKYLARK_SOCKETS_REAL_NS
#define SKYLARK_ADAPTERS_NS SKYLARK_SOCKETS_REAL_NS
#else
#define SKYLARK_ADAPTERS_NS skylark::sys
#endif

namespace SKYLARK_ADAPTERS_NS {
namespace {

// Calls visit once for each AF_PACKET entry. The reference points into the list freed below, so a
// visitor must copy what it keeps.
template <class Visit>
int ForEachLink(Visit visit) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_PACKET)
      visit(*reinterpret_cast<const sockaddr_ll*>(i->ifa_addr));
  ::freeifaddrs(list);
  return 0;
}

}  // namespace

// On failure the vector is already empty, so no numbers from an earlier call survive.
int AdapterEnum(std::vector<int>& numbers) {
  numbers.clear();
  if (ForEachLink([&](const sockaddr_ll& link) { numbers.push_back(link.sll_ifindex); }) != 0)
    return -1;
  // unique drops only adjacent repeats, so the sort comes first: 3, 1, 3 becomes 1, 3, 3 and then
  // 1, 3.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return 0;
}

int AdapterReset(int) {
  return 0;
}

int AdapterStatus(int number, std::uint8_t (&address)[6]) {
  bool found = false;
  // The walk cannot stop early, so found turns later entries into no-ops and the first usable
  // address stays.
  int rc = ForEachLink([&](const sockaddr_ll& link) {
    if (!found && link.sll_ifindex == number)
      found = skylark::sys::HardwareAddressOf(link, address);
  });
  return rc == 0 && found ? 0 : -1;
}

int AdapterName(int number, std::string& name) {
  char text[IF_NAMESIZE];
  // The sign test precedes the cast, which would turn -1 into 4294967295.
  if (number <= 0 || ::if_indextoname(static_cast<unsigned>(number), text) == nullptr) return -1;
  name = text;
  return 0;
}

}  // namespace SKYLARK_ADAPTERS_NS
