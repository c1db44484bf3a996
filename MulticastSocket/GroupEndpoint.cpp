// Opening and closing the group endpoint of a TMulticastSocket, and starting its receiver.
#include <net/if.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "MulticastSocket/GroupEndpoint.h"
#include "MulticastSocket/KernelLimits.h"
#include "MulticastSocket/Lifecycle.h"
#include "MulticastSocket/SocketProperties.h"
#include "MulticastSocket/SourceList.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// Binds `s` to `address`:`port` (both in network byte order); true when it took it.
bool Bind(sys::Socket s, in_addr_t address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = port;
  at.sin_addr.s_addr = address;
  return sys::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != sys::kSocketError;
}

// The names of the steps that an open takes twice, once on each socket.
String SocketStep(const TOpening& o) {
  return "socket AF_INET SOCK_DGRAM " + std::to_string(o.Protocol);
}
String AddressText(in_addr_t address) {
  return sys::inet_ntoa(in_addr{address});
}
String PortText(const TOpening& o) {
  return std::to_string(ntohs(o.Port));
}

// The interface that carries `local`, when it is down; empty when it is up or cannot be
// told. An address of 127.0.0.0/8 is the loopback interface's, which carries no IPv4 address
// at all until it has once been up (a new network namespace).
String DownInterface(in_addr_t local) {
  std::vector<sys::InterfaceAddress> addresses;
  if (sys::getifaddrs(addresses) == 0)
    for (const auto& a : addresses)
      if (a.Address.s_addr == local) return (a.Flags & IFF_UP) != 0 ? String() : a.Interface;
  if ((ntohl(local) >> 24) != 127) return String();
  std::vector<sys::InterfaceLink> links;
  if (sys::getiflinks(links) != 0) return String();
  for (const auto& l : links)
    if ((l.Flags & IFF_LOOPBACK) != 0) return (l.Flags & IFF_UP) != 0 ? String() : l.Interface;
  return String();
}

}  // namespace

void TMulticastSocket::SetActived(bool value) {
  TSocketLifecycle<TMulticastSocket>::SetActived(*this, value);
}

int TMulticastSocket::AddToGroup() {
  TEndpoint& e = *FEndpoint;
  if (e.SocketHandle != sys::kNoSocket) {
    // A second open would overwrite the sockets held and leave them open, joined, for good.
    e.LastError.Set(e.OpenAlready("AddToGroup"), TMulticastError::AlreadyOpen);
    return -1;
  }
  // The texts go to the parser as stored; the socket layer's answers decide the open.
  TOpening o{FLocalAddress,
             FGroupAddress,
             sys::inet_addr(FLocalAddress.c_str()),
             sys::inet_addr(FGroupAddress.c_str()),
             htons(static_cast<std::uint16_t>(FGroupPort)),
             FSendBufSize,
             FRecvBufSize};
  o.TimeToLive = FTimeToLive;
  o.Loop = FMulticastLoop;
  o.KernelRecvBufSize = FKernelRecvBufSize;
  // The writer took the text, so it reads as a list again.
  o.Sources = ParseSources(FSourceAddress).Addresses;
  e.BufferNote.clear();
  if (!e.LookUpUdp(o.Protocol) || !e.OpenOwnSocket(o)) return -1;
  if (FCanWrite && !e.PrepareSending(o)) return -1;
  e.SegmentBelow.store(TEndpoint::kSegmentsUnknown, std::memory_order_relaxed);
  if (FCanRead && !(e.PrepareOwnReading(o) && e.OpenGroupSocket(o) &&
                    (o.Sources.empty() ? e.Join(o) : e.JoinSources(o)) && e.MakeWaitSet()))
    return -1;
  return e.Opened();
}

bool TMulticastSocket::TEndpoint::OpenOwnSocket(const TOpening& o) {
  SocketHandle = sys::socket(AF_INET, SOCK_DGRAM, o.Protocol);
  if (SocketHandle < 0) {
    SocketHandle = sys::kNoSocket;
    return Failed(SocketStep(o));  // nothing to close yet
  }
  if (!SetInt(SocketHandle, SOL_SOCKET, SO_REUSEADDR, 1))
    return Failed("setsockopt SO_REUSEADDR 1");
  // Bound to LocalAddress: what is sent leaves from it with the source port GroupPort, and
  // unicast to LocalAddress:GroupPort arrives here (docs/receive-engine.md, "Two sockets").
  if (!Bind(SocketHandle, o.Local, o.Port))
    return Failed("bind " + o.LocalText + ":" + PortText(o));
  return true;
}

bool TMulticastSocket::TEndpoint::PrepareSending(const TOpening& o) {
  const in_addr interface { o.Local };
  if (!SetInt(SocketHandle, SOL_SOCKET, SO_SNDBUF, o.SendBufSize))
    return Failed("setsockopt SO_SNDBUF " + std::to_string(o.SendBufSize));
  if (sys::setsockopt(SocketHandle, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) ==
      sys::kSocketError)
    return FailedOnInterface("setsockopt IP_MULTICAST_IF " + o.LocalText, o);
  if (!SetTimeToLive(o) || !SetLoop(o)) return false;
  Destination = TDestination{};
  Destination.V4.sin_family = AF_INET;
  Destination.V4.sin_port = o.Port;
  Destination.V4.sin_addr.s_addr = o.Group;
  Destination.Length = sizeof Destination.V4;
  Destination.Text = sys::inet_ntoa(Destination.V4.sin_addr) + ":" + PortText(o);
  return true;
}

bool TMulticastSocket::TEndpoint::PrepareOwnReading(const TOpening& o) {
  if (!SetInt(SocketHandle, SOL_SOCKET, SO_RCVBUF, o.RecvBufSize))
    return Failed("setsockopt SO_RCVBUF " + std::to_string(o.RecvBufSize));
  // Coalescing is optional: a kernel without it delivers one by one, so the result is ignored
  // on purpose (docs/receive-engine.md, "Coalescing").
  SetInt(SocketHandle, SOL_UDP, UDP_GRO, 1);
  return true;
}

bool TMulticastSocket::TEndpoint::OpenGroupSocket(const TOpening& o) {
  // Linux gives group datagrams to no socket bound to a unicast address, so the group has a
  // socket of its own, bound to the group (docs/receive-engine.md, "Two sockets").
  const String g = " on the group socket";
  GroupSocket = sys::socket(AF_INET, SOCK_DGRAM, o.Protocol);
  if (GroupSocket < 0) {
    GroupSocket = sys::kNoSocket;
    return Failed(SocketStep(o) + " for the group");
  }
  if (!SetInt(GroupSocket, SOL_SOCKET, SO_REUSEADDR, 1))
    return Failed("setsockopt SO_REUSEADDR 1" + g);
  if (!SetInt(GroupSocket, IPPROTO_IP, IP_MULTICAST_ALL, 0))
    return Failed("setsockopt IP_MULTICAST_ALL 0" + g);
  if (!Bind(GroupSocket, o.Group, o.Port))
    return Failed("bind " + o.GroupText + ":" + PortText(o) + " (the group)");
  if (!SetGroupBuffer(o.RecvBufSize, o.KernelRecvBufSize)) return false;
  SetInt(GroupSocket, SOL_UDP, UDP_GRO, 1);  // optional, as on the own socket
  return true;
}

bool TMulticastSocket::TEndpoint::SetTimeToLive(const TOpening& o) {
  return SetOwnOption(IPPROTO_IP, IP_MULTICAST_TTL, "IP_MULTICAST_TTL", o.TimeToLive);
}

bool TMulticastSocket::TEndpoint::SetLoop(const TOpening& o) {
  // True is the system's default, which the component never sets.
  return o.Loop || SetOwnOption(IPPROTO_IP, IP_MULTICAST_LOOP, "IP_MULTICAST_LOOP", 0);
}

bool TMulticastSocket::TEndpoint::Join(const TOpening& o) {
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = o.Group;
  membership.imr_interface.s_addr = o.Local;
  if (sys::setsockopt(GroupSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) ==
      sys::kSocketError)
    return FailedOnInterface("join " + o.GroupText + " on " + o.LocalText + " (IP_ADD_MEMBERSHIP)",
                             o);
  Membership = membership;
  return true;
}

bool TMulticastSocket::TEndpoint::JoinSources(const TOpening& o) {
  for (in_addr_t source : o.Sources) {
    ip_mreq_source membership{};
    membership.imr_multiaddr.s_addr = o.Group;
    membership.imr_interface.s_addr = o.Local;
    membership.imr_sourceaddr.s_addr = source;
    if (sys::setsockopt(GroupSocket, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &membership,
                        sizeof membership) == sys::kSocketError) {
      const int error = errno;
      String step = "join " + o.GroupText + " from source " + AddressText(source) + " on " +
                    o.LocalText + " (IP_ADD_SOURCE_MEMBERSHIP)";
      // The system says only that it has no room: its limit is a setting.
      if (error == ENOBUFS)
        if (const auto limit = SourceLimit())
          step += ", source " + std::to_string(SourceMemberships.size() + 1) + " of " +
                  std::to_string(o.Sources.size()) + " (net.ipv4.igmp_max_msf " +
                  std::to_string(*limit) + ")";
      // The close of the sockets drops the joins made so far.
      SourceMemberships.clear();
      errno = error;
      return FailedOnInterface(step, o);
    }
    SourceMemberships.push_back(membership);
  }
  return true;
}

void TMulticastSocket::TEndpoint::Leave() {
  // The results are ignored: the close of the socket drops the memberships in any case.
  if (Membership)
    sys::setsockopt(GroupSocket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &*Membership, sizeof *Membership);
  Membership.reset();
  for (const ip_mreq_source& m : SourceMemberships)
    sys::setsockopt(GroupSocket, IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP, &m, sizeof m);
  SourceMemberships.clear();
}

bool TMulticastSocket::TEndpoint::FailedOnInterface(const String& step, const TOpening& o) {
  const int error = errno;
  CloseSockets();
  // The system says only that no interface that is up has the address.
  const String down = error == EADDRNOTAVAIL || error == ENODEV ? DownInterface(o.Local) : String();
  if (down.empty()) {
    LastError.SetSystem(step + ": " + std::strerror(error), error);
    return false;
  }
  LastError.Set(step + ": the interface " + down + " of " + o.LocalText + " is down",
                TMulticastError::InterfaceDown);
  return false;
}

bool TMulticastSocket::Connect() {
  return TSocketLifecycle<TMulticastSocket>::Connect(*this);
}

bool TMulticastSocket::DisConnect() {
  return TSocketLifecycle<TMulticastSocket>::DisConnect(*this);
}

bool TMulticastSocket::Close() {
  return TSocketLifecycle<TMulticastSocket>::Close(*this);
}

std::error_code TMulticastSocket::TryStartReceive(String& why) {
  // SendBufSize, not RecvBufSize, is the receive length.
  return FEndpoint->StartReceiver(FOnDataArrive, FSendBufSize, why);
}

void TMulticastSocket::StartReceive() {
  TSocketLifecycle<TMulticastSocket>::StartReceive(*this);
}

void TMulticastSocket::SetOnRecv(TUDPOnRecv value) {
  TSocketLifecycle<TMulticastSocket>::SetOnRecv(*this, value, Property(kOnDataArrive).Name);
}

String TMulticastSocket::LastError() const {
  return FEndpoint->LastError.Get();
}

std::error_code TMulticastSocket::LastErrorCode() const {
  return FEndpoint->LastError.Code();
}

}  // namespace skylark
