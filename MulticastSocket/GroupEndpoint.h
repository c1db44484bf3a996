// What an open TMulticastSocket holds, behind its public header: the socket, the group
// membership, the destination of Send, the receive thread and the reason it ended.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <optional>

#include <skylark/MulticastSocket.h>
#include "MulticastSocket/LastError.h"
#include "MulticastSocket/UDPRecvThd.h"
#include "platform/sockets.h"

namespace skylark {

struct TMulticastSocket::TEndpoint {
  sys::Socket SocketHandle = sys::kNoSocket;
  // The running receive thread, or none. Owned by the component until Close.
  TUDPRecvThd* Receiver = nullptr;
  // The group join of the socket held; present only while it has joined.
  std::optional<ip_mreq> Membership;
  // The group's address that Send uses; written when an open with CanWrite succeeds.
  sockaddr_in Destination{};
  // Shared with the receive threads of the current open, which may outlive the component.
  std::shared_ptr<TReceiveError> ReceiveError;
  // What LastError() tells.
  TLastError LastError;
};

}  // namespace skylark
