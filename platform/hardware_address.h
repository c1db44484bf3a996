// Which link-layer address counts as an adapter's hardware address (see adapters.h): one 6
// bytes long and not all zero. Apart from adapters_linux.cpp so that the tests can feed it the
// links of every kind, those that the kernel at hand cannot make included.
#pragma once

#include <linux/if_packet.h>

#include <cstdint>
#include <cstring>

namespace skylark::sys {

// True, with `address` filled in, when `link` (an AF_PACKET entry of getifaddrs) carries one.
inline bool HardwareAddressOf(const sockaddr_ll& link, std::uint8_t (&address)[6]) {
  static constexpr std::uint8_t kZero[6] = {};
  if (link.sll_halen != 6 || std::memcmp(link.sll_addr, kZero, 6) == 0) return false;
  std::memcpy(address, link.sll_addr, 6);
  return true;
}

}  // namespace skylark::sys
