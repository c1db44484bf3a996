// Opening and closing the IPv6 group endpoint of a TMulticastSocket6.
#include <net/if.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "MulticastSocket/GroupEndpoint6.h"
#include "MulticastSocket/KernelLimits.h"
#include "MulticastSocket/Lifecycle.h"
#include "MulticastSocket/SourceList.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

sockaddr_in6 At(const in6_addr& address, std::uint16_t port, std::uint32_t zone) {
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = port;
  at.sin6_addr = address;
  at.sin6_scope_id = zone;
  return at;
}

bool Bind(sys::Socket s, const sockaddr_in6& at) {
  return sys::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != sys::kSocketError;
}

String PortText(const TOpening6& o) {
  return std::to_string(ntohs(o.Port));
}

// "[ff15::1]:6000", "[fe80::1%eth1]:6000": an address with its port as URLs write it.
String WithPort(const String& address, const TOpening6& o) {
  return "[" + address + "]:" + PortText(o);
}

// Whether the host's IPv6 is turned off (net.ipv6.conf.all.disable_ipv6): then no interface
// carries an IPv6 address, though IPv6 sockets can still be made.
bool IPv6Disabled() {
  std::ifstream flag("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  int value = 0;
  return flag >> value && value != 0;
}

}  // namespace

int TMulticastSocket6::AddToGroup() {
  TEndpoint& e = *FEndpoint;
  if (e.SocketHandle != sys::kNoSocket) {
    e.LastError.Set(e.OpenAlready("AddToGroup"), TMulticastError::AlreadyOpen);
    return -1;
  }
  TOpening6 o{FLocalAddress, FGroupAddress, FSourceAddress};
  o.Port = htons(static_cast<std::uint16_t>(FGroupPort));
  o.SendBufSize = FSendBufSize;
  o.RecvBufSize = FRecvBufSize;
  o.TimeToLive = FTimeToLive;
  o.Loop = FMulticastLoop;
  o.KernelRecvBufSize = FKernelRecvBufSize;
  e.BufferNote.clear();
  if (!e.ReadAddresses(o) || !e.LookUpUdp(o.Protocol) || !e.OpenOwnSocket(o)) return -1;
  if (FCanWrite && !e.PrepareSending(o)) return -1;
  e.SegmentBelow.store(TEndpoint::kSegmentsUnknown, std::memory_order_relaxed);
  if (FCanRead && !(e.PrepareOwnReading(o) && e.OpenGroupSocket(o) &&
                    (o.Sources.empty() ? e.Join(o) : e.JoinSources(o)) && e.MakeWaitSet()))
    return -1;
  return e.Opened();
}

bool TMulticastSocket6::TEndpoint::Refuse(const String& reason, std::error_code code) {
  CloseSockets();
  LastError.Set(reason, code);
  return false;
}

bool TMulticastSocket6::TEndpoint::ReadAddresses(TOpening6& o) {
  String why;
  const String local = Trim(o.LocalText);
  if (local.empty())
    return Refuse(IPv6Disabled() ? "LocalAddress is empty: IPv6 is disabled on this host "
                                   "(net.ipv6.conf.all.disable_ipv6 1)"
                                 : "LocalAddress is empty: the host lists no IPv6 address",
                  TMulticastError::NoHostAddress);
  const auto parsed = ParseAddress6(local, why);
  if (!parsed)
    return Refuse("LocalAddress " + FormQuoteShort(local) + " " + why,
                  TMulticastError::ValueRefused);
  o.Local = *parsed;
  const auto group = ParseAddress6(o.GroupText, why);
  if (!group)
    return Refuse("GroupAddress " + FormQuoteShort(o.GroupText) + " " + why,
                  TMulticastError::ValueRefused);
  o.Group = *group;
  // The interface that carries LocalAddress: the zone of a link-local one, else the one that
  // has the address now.
  std::vector<sys::InterfaceAddress6> addresses;
  if (sys::getifaddrs6(addresses) != 0)
    return Failed("getifaddrs (the interface of " + local + ")");
  unsigned flags = 0;
  for (const auto& a : addresses) {
    if (std::memcmp(&a.Address, &o.Local.Address, sizeof a.Address) != 0) continue;
    if (o.Local.Zone != 0 && a.Index != o.Local.Zone) continue;
    o.Interface = a.Index;
    o.InterfaceName = a.Interface;
    flags = a.Flags;
    break;
  }
  if (o.Interface == 0)
    return Refuse("LocalAddress " + local + " is on no interface of this host",
                  std::make_error_code(std::errc::address_not_available));
  if ((flags & IFF_UP) == 0)
    return Refuse("LocalAddress " + local + ": the interface " + o.InterfaceName + " is down",
                  TMulticastError::InterfaceDown);
  if ((flags & IFF_LOOPBACK) != 0 || (flags & IFF_MULTICAST) == 0)
    return Refuse("LocalAddress " + local + ": the interface " + o.InterfaceName +
                      " carries no IPv6 multicast" +
                      ((flags & IFF_LOOPBACK) != 0 ? " (Linux routes none over loopback)" : ""),
                  std::make_error_code(std::errc::network_unreachable));
  if (o.Group.Zone != 0 && o.Group.Zone != o.Interface)
    return Refuse("GroupAddress " + o.GroupText + " names another interface than LocalAddress " +
                      local + " (" + o.InterfaceName + ")",
                  TMulticastError::ValueRefused);
  // A link-local group is the one of LocalAddress's link.
  if (TakesZone(o.Group.Address)) o.Group.Zone = o.Interface;
  if (!TakesZone(o.Local.Address)) o.Local.Zone = 0;
  return ReadSources(o, local);
}

bool TMulticastSocket6::TEndpoint::ReadSources(TOpening6& o, const String& local) {
  // The writer took the text, but a zone names an interface, which may have gone since.
  TSourceList6 sources = ParseSources6(o.SourceText);
  if (!sources.Problem.empty())
    return Refuse("SourceAddress " + FormQuoteShort(o.SourceText) + " " + sources.Problem,
                  TMulticastError::ValueRefused);
  for (TAddress6& source : sources.Addresses) {
    if (source.Zone != 0 && source.Zone != o.Interface)
      return Refuse("SourceAddress " + AddressText6(source.Address, source.Zone) +
                        " names another interface than LocalAddress " + local + " (" +
                        o.InterfaceName + ")",
                    TMulticastError::ValueRefused);
    source.Zone = TakesZone(source.Address) ? o.Interface : 0;
  }
  o.Sources = std::move(sources.Addresses);
  return true;
}

bool TMulticastSocket6::TEndpoint::FailedSocket(const String& step) {
  const int error = errno;
  if (error != EAFNOSUPPORT) return Failed(step);
  CloseSockets();
  LastError.SetSystem(step + ": " + std::strerror(error) + " (this host has no IPv6)", error);
  return false;
}

bool TMulticastSocket6::TEndpoint::OpenOwnSocket(const TOpening6& o) {
  const String step = "socket AF_INET6 SOCK_DGRAM " + std::to_string(o.Protocol);
  SocketHandle = sys::socket(AF_INET6, SOCK_DGRAM, o.Protocol);
  if (SocketHandle < 0) {
    SocketHandle = sys::kNoSocket;
    return FailedSocket(step);
  }
  // IPv6 only: an IPv4 datagram mapped into IPv6 is TMulticastSocket's business.
  if (!SetInt(SocketHandle, IPPROTO_IPV6, IPV6_V6ONLY, 1))
    return Failed("setsockopt IPV6_V6ONLY 1");
  if (!SetInt(SocketHandle, SOL_SOCKET, SO_REUSEADDR, 1))
    return Failed("setsockopt SO_REUSEADDR 1");
  if (!Bind(SocketHandle, At(o.Local.Address, o.Port, o.Local.Zone)))
    return Failed("bind " + WithPort(Trim(o.LocalText), o));
  return true;
}

bool TMulticastSocket6::TEndpoint::PrepareSending(const TOpening6& o) {
  if (!SetInt(SocketHandle, SOL_SOCKET, SO_SNDBUF, o.SendBufSize))
    return Failed("setsockopt SO_SNDBUF " + std::to_string(o.SendBufSize));
  if (!SetInt(SocketHandle, IPPROTO_IPV6, IPV6_MULTICAST_IF,
              static_cast<std::int32_t>(o.Interface)))
    return Failed("setsockopt IPV6_MULTICAST_IF " + std::to_string(o.Interface) + " (" +
                  o.InterfaceName + ")");
  if (!SetTimeToLive(o) || !SetLoop(o)) return false;
  Destination = TDestination{};
  Destination.V6 = At(o.Group.Address, o.Port, o.Group.Zone);
  Destination.Length = sizeof Destination.V6;
  Destination.Text = WithPort(AddressText6(o.Group.Address, o.Group.Zone), o);
  return true;
}

bool TMulticastSocket6::TEndpoint::PrepareOwnReading(const TOpening6& o) {
  if (!SetInt(SocketHandle, SOL_SOCKET, SO_RCVBUF, o.RecvBufSize))
    return Failed("setsockopt SO_RCVBUF " + std::to_string(o.RecvBufSize));
  SetInt(SocketHandle, SOL_UDP, UDP_GRO, 1);  // optional, as for IPv4
  return true;
}

bool TMulticastSocket6::TEndpoint::OpenGroupSocket(const TOpening6& o) {
  // As for IPv4, the group has a socket of its own, bound to the group.
  const String g = " on the group socket";
  GroupSocket = sys::socket(AF_INET6, SOCK_DGRAM, o.Protocol);
  if (GroupSocket < 0) {
    GroupSocket = sys::kNoSocket;
    return FailedSocket("socket AF_INET6 SOCK_DGRAM " + std::to_string(o.Protocol) +
                        " for the group");
  }
  if (!SetInt(GroupSocket, IPPROTO_IPV6, IPV6_V6ONLY, 1))
    return Failed("setsockopt IPV6_V6ONLY 1" + g);
  if (!SetInt(GroupSocket, SOL_SOCKET, SO_REUSEADDR, 1))
    return Failed("setsockopt SO_REUSEADDR 1" + g);
  // Only this socket's own joins count. Kernels before Linux 4.20 lack the option and deliver
  // by the group alone, which the bind below already narrows: its refusal is ignored on purpose.
  if (!SetInt(GroupSocket, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0) && errno != ENOPROTOOPT)
    return Failed("setsockopt IPV6_MULTICAST_ALL 0" + g);
  // Linux hands an IPv6 group's datagrams to every socket that joined the group on any
  // interface (IPv4 asks for the interface of the join): without this, a host that joined on
  // two links gives each component the datagrams of both. Kernels before 5.0 lack the option,
  // and before 5.7 only a privileged process may use it: then the component hears the group on
  // every link this host joined it on, and its refusal is ignored on purpose.
  SetInt(GroupSocket, SOL_SOCKET, SO_BINDTOIFINDEX, static_cast<std::int32_t>(o.Interface));
  if (!Bind(GroupSocket, At(o.Group.Address, o.Port, o.Group.Zone)))
    return Failed("bind " + WithPort(AddressText6(o.Group.Address, o.Group.Zone), o) +
                  " (the group)");
  if (!SetGroupBuffer(o.RecvBufSize, o.KernelRecvBufSize)) return false;
  SetInt(GroupSocket, SOL_UDP, UDP_GRO, 1);
  return true;
}

bool TMulticastSocket6::TEndpoint::SetTimeToLive(const TOpening6& o) {
  return SetOwnOption(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, "IPV6_MULTICAST_HOPS", o.TimeToLive);
}

bool TMulticastSocket6::TEndpoint::SetLoop(const TOpening6& o) {
  return o.Loop || SetOwnOption(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, "IPV6_MULTICAST_LOOP", 0);
}

bool TMulticastSocket6::TEndpoint::Join(const TOpening6& o) {
  ipv6_mreq membership{};
  membership.ipv6mr_multiaddr = o.Group.Address;
  membership.ipv6mr_interface = o.Interface;
  if (sys::setsockopt(GroupSocket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) ==
      sys::kSocketError)
    return Failed("join " + AddressText6(o.Group.Address, 0) + " on " + o.InterfaceName + " (" +
                  Trim(o.LocalText) + ", IPV6_JOIN_GROUP)");
  Membership = membership;
  return true;
}

bool TMulticastSocket6::TEndpoint::JoinSources(const TOpening6& o) {
  for (const TAddress6& source : o.Sources) {
    group_source_req membership{};
    membership.gsr_interface = o.Interface;
    const sockaddr_in6 group = At(o.Group.Address, 0, o.Group.Zone);
    const sockaddr_in6 from = At(source.Address, 0, source.Zone);
    std::memcpy(&membership.gsr_group, &group, sizeof group);
    std::memcpy(&membership.gsr_source, &from, sizeof from);
    if (sys::setsockopt(GroupSocket, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &membership,
                        sizeof membership) == sys::kSocketError) {
      const int error = errno;
      String step = "join " + AddressText6(o.Group.Address, 0) + " from source " +
                    AddressText6(source.Address, source.Zone) + " on " + o.InterfaceName + " (" +
                    Trim(o.LocalText) + ", MCAST_JOIN_SOURCE_GROUP)";
      // The system says only that it has no room: its limit is a setting, which only the
      // host's first network namespace shows (it holds in every one).
      if (error == ENOBUFS) {
        const auto limit = SourceLimit6();
        step += ", source " + std::to_string(SourceMemberships.size() + 1) + " of " +
                std::to_string(o.Sources.size()) + " (net.ipv6.mld_max_msf" +
                (limit ? " " + std::to_string(*limit) : String()) + ")";
      }
      // The close of the sockets drops the joins made so far.
      SourceMemberships.clear();
      errno = error;
      return Failed(step);
    }
    SourceMemberships.push_back(membership);
  }
  return true;
}

void TMulticastSocket6::TEndpoint::Leave() {
  // The results are ignored: the close of the socket drops the memberships in any case.
  if (Membership)
    sys::setsockopt(GroupSocket, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &*Membership, sizeof *Membership);
  Membership.reset();
  for (const group_source_req& m : SourceMemberships)
    sys::setsockopt(GroupSocket, IPPROTO_IPV6, MCAST_LEAVE_SOURCE_GROUP, &m, sizeof m);
  SourceMemberships.clear();
}

void TMulticastSocket6::SetActived(bool value) {
  TSocketLifecycle<TMulticastSocket6>::SetActived(*this, value);
}

bool TMulticastSocket6::Connect() {
  return TSocketLifecycle<TMulticastSocket6>::Connect(*this);
}

bool TMulticastSocket6::DisConnect() {
  return TSocketLifecycle<TMulticastSocket6>::DisConnect(*this);
}

bool TMulticastSocket6::Close() {
  return TSocketLifecycle<TMulticastSocket6>::Close(*this);
}

void TMulticastSocket6::StartReceive() {
  TSocketLifecycle<TMulticastSocket6>::StartReceive(*this);
}

bool TMulticastSocket6::Send(const void* buffer, std::int32_t count) {
  return FEndpoint->SendOne(FCanWrite, buffer, count);
}

std::size_t TMulticastSocket6::Send(std::span<const TDatagram> datagrams) {
  return FEndpoint->SendBatch(FCanWrite, datagrams);
}

String TMulticastSocket6::LastError() const {
  return FEndpoint->LastError.Get();
}

std::error_code TMulticastSocket6::LastErrorCode() const {
  return FEndpoint->LastError.Code();
}

int TMulticastSocket6::SocketHandle() const {
  return FEndpoint->SocketHandle;
}

String TMulticastSocket6::ReceiveError() const {
  return FEndpoint->ReceiveError->Message();
}

}  // namespace skylark
