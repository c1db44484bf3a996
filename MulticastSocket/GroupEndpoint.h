// What an open TMulticastSocket holds, behind its public header: its sockets, the group
// membership, the destination of Send, the receive thread and the reason it ended.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <skylark/MulticastSocket.h>
#include "MulticastSocket/LastError.h"
#include "MulticastSocket/ReceivePath.h"
#include "MulticastSocket/ReceiveSlots.h"
#include "MulticastSocket/ReceiverParts.h"
#include "platform/sockets.h"

namespace skylark {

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
};

// Hidden, unlike the class it belongs to: nothing outside the library may use it.
struct __attribute__((visibility("hidden"))) TMulticastSocket::TEndpoint {
  // Bound to LocalAddress:GroupPort: what Send sends from, and where unicast to the component
  // arrives. Held whenever the component is open.
  sys::Socket SocketHandle = sys::kNoSocket;
  // Bound to GroupAddress:GroupPort and joined: where the group's datagrams arrive. Held while
  // open with CanRead.
  sys::Socket GroupSocket = sys::kNoSocket;
  // The running receive thread, or none. Owned by the component until Close.
  TUDPRecvThd* Receiver = nullptr;
  // The group join of the group socket; present only while it has joined.
  std::optional<ip_mreq> Membership;
  // The group's address that Send uses; written when an open with CanWrite succeeds.
  sockaddr_in Destination{};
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

  // The steps of an open (AddToGroup), in the order in which it takes them: the protocol
  // lookup, the own socket bound to LocalAddress:GroupPort, with CanWrite what sending needs,
  // with CanRead what reading needs on the own socket, the group socket and the join. Each
  // gives false when it failed; then no socket is held and LastError says which step and why.
  bool LookUpUdp(TOpening& o);
  bool OpenOwnSocket(const TOpening& o);
  bool PrepareSending(const TOpening& o);
  bool PrepareOwnReading(const TOpening& o);
  bool OpenGroupSocket(const TOpening& o);
  bool Join(const TOpening& o);
  // The receiver's wait set on the sockets held; also made later for an open without CanRead
  // whose receiver is started all the same. False when it could not be made, with the sockets
  // closed only when `closeOnFailure`.
  bool MakeWaitSet(bool closeOnFailure = true);

  // Closes the sockets held and marks them none; nothing to learn from the closes' results.
  void CloseSockets();

 private:
  // The end of a step whose system call failed (errno): closes every socket, keeps the step
  // with the system's reason, gives false.
  bool Failed(const String& step);
  // Failed, for a step that names the interface (IP_MULTICAST_IF, the join): where it failed
  // because the interface that carries LocalAddress is down, the reason says so.
  bool FailedOnInterface(const String& step, const TOpening& o);
};

}  // namespace skylark
