/*
 * Plain UDP sockets for tests, made directly on the system calls, with multicast kept on the
 * loopback interface. RawSender sends single datagrams; RawReceiver joins a group when it is made
 * and then returns one datagram at a time with its sender and TTL. Each object owns its descriptor
 * and closes it when destroyed.
 */
#include "tests/support/RawSockets.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/sockets.h"

namespace skylark::test {

RawSender::RawSender(const std::string& from) : FFd(sys::socket(AF_INET, SOCK_DGRAM, 0)) {
  if (!from.empty()) {
    // The port stays 0, so the system picks a free one.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = sys::inet_addr(from.c_str());
    sys::bind(FFd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  // Without this the routing table would choose the interface for multicast.
  in_addr lo{htonl(INADDR_LOOPBACK)};
  sys::setsockopt(FFd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  int size = 1 << 20;
  sys::setsockopt(FFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

RawSender::~RawSender() {
  sys::close(FFd);
}

bool RawSender::SendTo(const std::string& address, int port, const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = sys::inet_addr(address.c_str());
  return sys::sendto(FFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) == static_cast<ssize_t>(bytes.size());
}

RawReceiver::RawReceiver(const std::string& group, int port)
    : FFd(sys::socket(AF_INET, SOCK_DGRAM, 0)) {
  int one = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ip_mreq join{};
  // The socket is bound to the group's address, not the wildcard, so datagrams sent to other
  // addresses on the same port do not reach it.
  join.imr_multiaddr.s_addr = sys::inet_addr(group.c_str());
  join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR has to be set before the bind, or a port shared with another socket of the group
  // would be refused.
  if (sys::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      sys::bind(FFd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      sys::setsockopt(FFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
      sys::setsockopt(FFd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one) != 0) {
    sys::close(FFd);
    // The value -1 marks a failed setup and keeps the destructor from closing the descriptor
    // again.
    FFd = -1;
  }
}

RawReceiver::~RawReceiver() {
  if (FFd >= 0) sys::close(FFd);
}

std::optional<RawDatagram> RawReceiver::Receive(std::chrono::milliseconds limit) {
  // poll ignores a negative descriptor, so a receiver whose setup failed waits out the limit and
  // returns nothing.
  pollfd wait{FFd, POLLIN, 0};
  if (sys::poll(&wait, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut.
  char data[65536];
  alignas(cmsghdr) char control[256];
  sockaddr_in from{};
  iovec part{data, sizeof data};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n = sys::recvmsg(FFd, &m, 0);
  if (n < 0) return std::nullopt;
  RawDatagram d;
  d.Bytes.assign(data, static_cast<std::size_t>(n));
  d.FromIP = sys::inet_ntoa(from.sin_addr);
  d.FromPort = ntohs(from.sin_port);
  // The TTL comes as a control message because the constructor turned on IP_RECVTTL.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
      std::memcpy(&d.TTL, CMSG_DATA(c), sizeof d.TTL);
  return d;
}

}  // namespace skylark::test
