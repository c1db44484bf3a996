// What an open TMulticastSocket6 holds beyond the shared endpoint: its IPv6 group membership,
// and the steps of its open.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <skylark/MulticastSocket.h>
#include "MulticastSocket/Address6.h"
#include "MulticastSocket/GroupEndpoint.h"

namespace skylark {

// What one IPv6 open takes from the component's properties as it starts; its steps read it.
struct TOpening6 {
  const String& LocalText;  // LocalAddress, GroupAddress and SourceAddress as stored
  const String& GroupText;
  const String& SourceText;
  TAddress6 Local{};           // LocalAddress read, with its zone
  TAddress6 Group{};           // GroupAddress read, with its zone, if it has one
  unsigned int Interface = 0;  // the index of LocalAddress's interface: joins and sends go there
  String InterfaceName{};
  std::uint16_t Port = 0;  // the low 16 bits of GroupPort, network byte order
  std::int32_t SendBufSize = 0;
  std::int32_t RecvBufSize = 0;
  int Protocol = 0;
  std::int32_t TimeToLive = TMulticastSocket6::kHopLimit;
  bool Loop = true;                    // true: IPV6_MULTICAST_LOOP is left as the system has it
  std::int32_t KernelRecvBufSize = 0;  // the group socket's buffer instead, where not 0
  // The senders of a source-specific join, each with the zone of a link-local one (the
  // interface's); empty: any source.
  std::vector<TAddress6> Sources{};
};

struct __attribute__((visibility("hidden"))) TMulticastSocket6::TEndpoint : TGroupEndpoint {
  TEndpoint() : TGroupEndpoint(TMulticastSocket6::kMaxDatagram, AF_INET6) {}
  // The group join of the group socket; present only while it has joined from any source.
  std::optional<ipv6_mreq> Membership;
  // Its source-specific joins instead, one for each source, while joined (SourceAddress).
  std::vector<group_source_req> SourceMemberships;

  // The steps of an open, in its order, as TMulticastSocket's (docs/receive-engine.md, "IPv6"):
  // the addresses read and the interface found, the protocol lookup, the own socket bound to
  // LocalAddress:GroupPort, with CanWrite what sending needs, with CanRead what reading needs,
  // the group socket, the join and the wait set. Each gives false when it failed; then no socket is
  // held and LastError says which step and why.
  bool ReadAddresses(TOpening6& o);
  bool OpenOwnSocket(const TOpening6& o);
  bool PrepareSending(const TOpening6& o);
  bool PrepareOwnReading(const TOpening6& o);
  bool OpenGroupSocket(const TOpening6& o);
  bool Join(const TOpening6& o);

  // The steps of the options, as TMulticastSocket's: the hop limit (TimeToLive), the loop
  // (only where MulticastLoop is False), and the join from each source of SourceAddress.
  bool SetTimeToLive(const TOpening6& o);
  bool SetLoop(const TOpening6& o);
  bool JoinSources(const TOpening6& o);

  // Leaves whatever the group socket joined (the close); nothing to learn from the results.
  void Leave();

 private:
  // A step that needs no system call refused the open: keeps `reason`, gives false.
  bool Refuse(const String& reason, std::error_code code);
  // The last part of ReadAddresses: SourceAddress read again, each zone checked against the
  // interface found.
  bool ReadSources(TOpening6& o, const String& local);
  // Failed, for the socket's creation: where the host has no IPv6 at all, the reason says so.
  bool FailedSocket(const String& step);
};

}  // namespace skylark
