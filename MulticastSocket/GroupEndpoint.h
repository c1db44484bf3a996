// What an open TMulticastSocket or TMulticastSocket6 holds, behind its public header: its
// sockets, the group membership, the destination of Send, the receive thread and the reason it
// ended.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <skylark/MulticastSocket.h>
#include "MulticastSocket/LastError.h"
#include "MulticastSocket/ReceivePath.h"
#include "MulticastSocket/ReceiveSlots.h"
#include "MulticastSocket/ReceiverParts.h"
#include "platform/sockets.h"

namespace skylark {

// True when the socket took the option.
inline bool SetInt(sys::Socket s, int level, int option, std::int32_t value) {
  return sys::setsockopt(s, level, option, &value, sizeof value) != sys::kSocketError;
}

// What one open takes from the component's properties as it starts; its steps read it.
struct TOpening {
  const String& LocalText;  // LocalAddress and GroupAddress as stored
  const String& GroupText;
  in_addr_t Local;  // the same converted by inet_addr, network byte order
  in_addr_t Group;
  std::uint16_t Port;  // the low 16 bits of GroupPort, network byte order
  std::int32_t SendBufSize;
  std::int32_t RecvBufSize;
  int Protocol = 0;  // UDP's number, which the protocol lookup gives
  std::int32_t TimeToLive = TMulticastSocket::kMulticastTTL;
  bool Loop = true;  // true: IP_MULTICAST_LOOP is left as the system has it
  // The group socket's buffer instead of RecvBufSize, where it is not 0.
  std::int32_t KernelRecvBufSize = 0;
  // The senders of a source-specific join, network byte order; empty: any source.
  std::vector<in_addr_t> Sources{};
};

// Where Send sends: the group's socket address, of either family, and its text for reasons.
struct TDestination {
  union {
    sockaddr_in V4;
    sockaddr_in6 V6;
  };
  socklen_t Length = 0;  // 0 until an open with CanWrite writes it
  String Text;           // "225.0.0.1:6000", "[ff15::1]:6000"
  TDestination() : V6{} {}
  const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&V6); }
};

// What an open holds that does not depend on the address family: the two sockets, the receive
// thread and its storage, the destination of Send and the reason of the last failure. The
// endpoint of each component class adds its own membership and the steps of its open.
// Hidden, unlike the classes it serves: nothing outside the library may use it.
struct __attribute__((visibility("hidden"))) TGroupEndpoint {
  // The largest datagram that Send hands over: TMulticastSocket::kMaxDatagram or
  // TMulticastSocket6::kMaxDatagram; `family` is the sockets' (AF_INET or AF_INET6).
  TGroupEndpoint(std::int32_t maxDatagram, int family) : MaxDatagram(maxDatagram), Family(family) {}
  const std::int32_t MaxDatagram;
  const int Family;

  // Bound to LocalAddress:GroupPort: what Send sends from, and where unicast to the component
  // arrives. Held whenever the component is open.
  sys::Socket SocketHandle = sys::kNoSocket;
  // Bound to GroupAddress:GroupPort and joined: where the group's datagrams arrive. Held while
  // open with CanRead.
  sys::Socket GroupSocket = sys::kNoSocket;
  // The running receive thread, or none. Owned by the component until Close.
  TUDPRecvThd* Receiver = nullptr;
  // What the last open says beside its success: that the kernel granted the group socket less
  // buffer than KernelRecvBufSize asked for. Empty otherwise.
  String BufferNote;
  // The group's address that Send uses; written when an open with CanWrite succeeds.
  TDestination Destination;
  // Below which datagram size a run of a batch Send may go as one segmented message on this
  // socket (UDP_SEGMENT): kSegmentsUnknown until a batch first asks, 0 when the kernel or the
  // device refuses segmentation. Lowered by what the socket layer refuses; Sends of several
  // threads share it.
  static constexpr std::int32_t kSegmentsUnknown = -1;
  std::atomic<std::int32_t> SegmentBelow{kSegmentsUnknown};
  // Shared with the receive threads, which may outlive the component; renewed by each open,
  // whose number is Open. Never replaced, so that any thread may read it at any time.
  const std::shared_ptr<TReceiveError> ReceiveError = std::make_shared<TReceiveError>();
  std::uint64_t Open = 0;
  // Where the receivers read, made by the first open that reads and kept until the component
  // goes (a receiver that outlives the component keeps them until it ends).
  std::shared_ptr<TReceiveSlots> Slots;
  // The wait set of the current open's receiver: made by an open with CanRead, and shared with
  // the receiver, which keeps it until it ends.
  std::shared_ptr<TReceivePath> Wait;
  // The handler call of a receiver stopped from inside it, which the next receiver waits for.
  std::shared_ptr<THandlerTurn> PendingCall;
  // What LastError() tells.
  TLastError LastError;

  // The protocol lookup, the first step of an open that makes a socket: UDP's number into
  // `protocol`, else false with the reason.
  bool LookUpUdp(int& protocol);
  // The receiver's wait set on the sockets held: the last step of an open with CanRead, and
  // made later for an open without it whose receiver is started all the same. False when it
  // could not be made, with the sockets closed only when `closeOnFailure`.
  bool MakeWaitSet(bool closeOnFailure = true);

  // Sends one datagram or a batch to Destination (Send.cpp), as the component's Send says.
  bool SendOne(bool canWrite, const void* buffer, std::int32_t count);
  std::size_t SendBatch(bool canWrite, std::span<const TDatagram> datagrams);
  // Starts a receive thread on the sockets held, with `handler` and `receiveLength`: a code,
  // with the reason in `why`, when none could be started. After success the component may
  // already be closed or destroyed by the handler.
  std::error_code StartReceiver(TUDPOnRecv handler, std::int32_t receiveLength, String& why);
  // The first step of a close: stops the receiver, if any, and releases it.
  void StopReceiver();
  // Closes the sockets held and marks them none; nothing to learn from the closes' results.
  void CloseSockets();
  // What a second open would say.
  String OpenAlready(const char* step) const;
  // The end of an open whose steps all succeeded: LastError cleared, or the note of a buffer
  // that the kernel granted only in part. 0, AddToGroup's result.
  int Opened();

 protected:
  // Sets an option of the own socket, the one that sends; where it refuses, the step is
  // "setsockopt NAME value". False then.
  bool SetOwnOption(int level, int option, const char* name, std::int32_t value);
  // The group socket's buffer: `recvBufSize`, or `kernelRecvBufSize` where that is not 0, and
  // for the latter what the kernel granted of it (BufferNote). False when the socket refused it.
  bool SetGroupBuffer(std::int32_t recvBufSize, std::int32_t kernelRecvBufSize);
  // The end of a step whose system call failed (errno): closes every socket, keeps the step
  // with the system's reason, gives false.
  bool Failed(const String& step);
};

struct __attribute__((visibility("hidden"))) TMulticastSocket::TEndpoint : TGroupEndpoint {
  TEndpoint() : TGroupEndpoint(TMulticastSocket::kMaxDatagram, AF_INET) {}
  // The group join of the group socket; present only while it has joined from any source.
  std::optional<ip_mreq> Membership;
  // Its source-specific joins instead, one for each source, while joined (SourceAddress).
  std::vector<ip_mreq_source> SourceMemberships;

  // The steps of an open (AddToGroup), in the order in which it takes them: the protocol
  // lookup (LookUpUdp), the own socket bound to LocalAddress:GroupPort, with CanWrite what
  // sending needs, with CanRead what reading needs on the own socket, the group socket, the join
  // and the wait set (MakeWaitSet). Each gives false when it failed; then no socket is held and
  // LastError says which step and why.
  bool OpenOwnSocket(const TOpening& o);
  bool PrepareSending(const TOpening& o);
  bool PrepareOwnReading(const TOpening& o);
  bool OpenGroupSocket(const TOpening& o);
  bool Join(const TOpening& o);

  // The options that the properties beyond the component's first nine set, one step each, so
  // that an endpoint of another address family can take the same steps with its own calls.
  // The time-to-live of what the own socket sends (TimeToLive).
  bool SetTimeToLive(const TOpening& o);
  // Whether this host gets back what the own socket sends (MulticastLoop); at the default no
  // call is made.
  bool SetLoop(const TOpening& o);
  // (The group socket's buffer is TGroupEndpoint::SetGroupBuffer, which both families share.)
  // The join from each source of SourceAddress, in its order.
  bool JoinSources(const TOpening& o);
  // Leaves whatever the group socket joined (the close); nothing to learn from the results.
  void Leave();

 private:
  // Failed, for a step that names the interface (IP_MULTICAST_IF, the join): where it failed
  // because the interface that carries LocalAddress is down, the reason says so.
  bool FailedOnInterface(const String& step, const TOpening& o);
};

}  // namespace skylark
