// Which programs hold a UDP port, for the advice after a bind that found the port taken.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mcast {

// The processes with a UDP socket on `port` whose binding overlaps `address` (network order;
// INADDR_ANY overlaps every binding): "python3 (pid 4242)", one entry per process, in process
// order. Found through /proc/net/udp, /proc/net/udp6 and each process's descriptors, so a
// process whose descriptors this user may not read is missing; empty when none is found.
std::vector<std::string> UdpPortHolders(std::uint16_t port, in_addr_t address);
// The same for an IPv6 binding to `address` (the wildcard :: overlaps every binding): the
// sockets of /proc/net/udp6 alone, since an IPv6-only socket shares no port with IPv4 ones.
std::vector<std::string> UdpPortHolders6(std::uint16_t port, const in6_addr& address);

}  // namespace mcast
