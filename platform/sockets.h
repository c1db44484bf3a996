// The sockets calls that the component makes, one thin free function per OS call.
//
// These functions decide nothing: each one makes its call and hands back the OS's result
// (-1 and errno on failure), so that the caller decides. They are a link seam: the library
// links sockets_posix.cpp, the test build links a recording double with the same names.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// liburing's ring and completion, which only the sources that use them need to see whole.
struct io_uring;
struct io_uring_cqe;

namespace skylark::sys {

// A socket descriptor. No real descriptor is negative, so kNoSocket marks "none".
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kSocketError = -1;

// What the socket service reports at start-up. Only the start-up writes it.
struct ServiceRecord {
  std::uint16_t Version = 0;
  std::uint16_t HighVersion = 0;
  char Description[64] = {};
};

// A host entry with the storage that its pointers point into.
struct HostEntry {
  hostent Entry{};
  std::vector<char> Storage;
};

// A protocol entry with the storage that its pointers point into.
struct ProtoEntry {
  protoent Entry{};
  char Storage[1024] = {};
};

// One IPv4 address of a network interface, as getifaddrs(3) lists it.
struct InterfaceAddress {
  std::string Interface;   // "lo", "eth1"
  unsigned int Flags = 0;  // IFF_UP, IFF_LOOPBACK, ... of the interface
  in_addr Address{};       // network byte order
};

// One IPv6 address of a network interface, as getifaddrs(3) lists it.
struct InterfaceAddress6 {
  std::string Interface;   // "lo", "eth1"
  unsigned int Flags = 0;  // IFF_UP, IFF_MULTICAST, ... of the interface
  unsigned int Index = 0;  // the interface's index, 0 when it went while it was asked
  in6_addr Address{};
  std::uint32_t ScopeId = 0;  // the zone of a link-local address (its interface's index), else 0
};

// A network interface itself, as getifaddrs(3) lists its link: whether it has an IPv4 address
// or not.
struct InterfaceLink {
  std::string Interface;   // "lo", "eth1"
  unsigned int Flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
};

// The calls themselves are listed once, in sockets_calls.inc, so that the test double can
// declare the real ones under another namespace and forward to them.
#include "platform/sockets_calls.inc"

}  // namespace skylark::sys
