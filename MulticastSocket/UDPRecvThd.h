// TUDPRecvThd: the receive thread of an open component.
//
// It reads many datagrams per call from its copy of the socket handle into slots of its own,
// made when the thread starts, and calls the handler once per datagram, strictly one call after
// another in arrival order, each with its own sender; a datagram longer than the receive length
// gives len -1 with its first bytes in the buffer. It waits inside the read itself, without a
// time-out, so an idle receiver takes no processor time and a datagram that comes alone costs
// one system call. Stop() ends that read at once, without waiting for a datagram, by shutting
// the socket's read side for good; once it has been asked, no handler call and no socket call
// follows. So the owner closes the socket after a stop and never reads it again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <skylark/UDPOnRecv.h>
#include <skylark/core/String.h>
#include <skylark/core/TThread.h>
#include "platform/sockets.h"

namespace skylark {

// The message of the exception that escaped a handler, shared by a component and the receive
// threads of one open: a thread may outlive its component (a handler that deletes it, then
// raises). Safe to use from any thread.
class TReceiveError {
 public:
  void Keep(String message);
  String Message() const;

 private:
  mutable std::mutex FLock;
  String FMessage;
};

class TUDPRecvThd final : public TThread {
 public:
  // Copies the handle's value, the handler and the receive length (at most 63488); Start()
  // then runs the thread. So the component records the receiver before any handler call can
  // come, and a handler that closes or destroys the component on its first call finds it.
  // The message of an exception that escapes the handler goes to `error` (when given).
  TUDPRecvThd(const sys::Socket& socketHandle, TUDPOnRecv handler, std::int32_t receiveLength,
              std::shared_ptr<TReceiveError> error = nullptr);
  ~TUDPRecvThd() override;

  // Asks the thread to end and ends its read: shuts the socket's read side, which stays shut.
  // Callable from any thread, the receive thread included (from a handler), while the socket
  // is still open; then TThread::Release frees the object, and the socket may be closed once
  // Release has returned.
  void Stop();

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  const sys::Socket FSocketHandle;
  const std::int32_t FReceiveLength;
  const TUDPOnRecv FHandler;
  const std::shared_ptr<TReceiveError> FError;
};

}  // namespace skylark
