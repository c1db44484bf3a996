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
#include "MulticastSocket/ReceiveSlots.h"
#include "MulticastSocket/ReceiverParts.h"
#include "platform/sockets.h"

namespace skylark {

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
  // Shared with the receive threads of the current open, which may outlive the component.
  std::shared_ptr<TReceiveError> ReceiveError = std::make_shared<TReceiveError>();
  // Where the receivers read, made when the first one starts and kept until the component goes
  // (a receiver that outlives the component keeps them until it ends).
  std::shared_ptr<TReceiveSlots> Slots;
  // The handler call of a receiver stopped from inside it, which the next receiver waits for.
  std::shared_ptr<THandlerTurn> PendingCall;
  // What LastError() tells.
  TLastError LastError;

  // Closes the sockets held and marks them none; nothing to learn from the closes' results.
  void CloseSockets();
};

}  // namespace skylark
