// TUDPRecvThd: the receive thread of an open component. It waits on the component's reading
// sockets together, reads many datagrams per call into the component's slots and calls the
// handler once per datagram, one call after another; Stop() ends it without waiting for a
// datagram. How, and why so: docs/receive-engine.md ("The wait and the reads", "The stop",
// "Read errors").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <skylark/UDPOnRecv.h>
#include <skylark/core/String.h>
#include <skylark/core/TThread.h>
#include "platform/sockets.h"

namespace skylark {

class TReceiveSlots;

// Why the receive threads of one open ended early: the message of an exception that escaped
// a handler, or why the socket could not be read. Shared by a component and those threads: a
// thread may outlive its component (a handler that deletes it, then raises). Safe to use from
// any thread.
class TReceiveError {
 public:
  void Keep(String message);
  String Message() const;

 private:
  mutable std::mutex FLock;
  String FMessage;
};

// The handler call of a receiver that was stopped from inside that call (a handler that clears
// Actived). The component's next receiver waits until it has returned before calling the
// handler itself, so that calls never overlap, also when a handler closes and reopens its own
// component.
class THandlerTurn {
 public:
  // The stopped receiver's thread is done with the handler.
  void Finish();
  // Waits until Finish, or until `waiter` is asked to stop (then false).
  bool WaitFinished(const TThread& waiter);
  // Lets a WaitFinished see that its waiter was asked to stop.
  void Wake();

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FFinished = false;
};

// The sockets that a receiver reads; either may be none.
struct TReadSockets {
  sys::Socket Group = sys::kNoSocket;    // bound to GroupAddress:GroupPort, joined
  sys::Socket Unicast = sys::kNoSocket;  // bound to LocalAddress:GroupPort

  // The one whose read side the stop shuts: the group socket, else the unicast one.
  sys::Socket StopSide() const { return Group != sys::kNoSocket ? Group : Unicast; }
};

class TUDPRecvThd final : public TThread {
 public:
  // Copies the handles' values, the handler and the receive length (at most 63488); Start()
  // then runs the thread. So the component records the receiver before any handler call can
  // come, and a handler that closes or destroys the component on its first call finds it.
  // It reads into `slots`, which it keeps alive until it ends. Why the thread ended early goes
  // to `error`. The thread reads and calls the handler only once the call that `after` stands
  // for (when given) has returned.
  TUDPRecvThd(const TReadSockets& sockets, TUDPOnRecv handler, std::int32_t receiveLength,
              std::shared_ptr<TReceiveSlots> slots, std::shared_ptr<TReceiveError> error,
              std::shared_ptr<THandlerTurn> after = nullptr);
  ~TUDPRecvThd() override;

  // Asks the thread to end and ends its wait: shuts the group socket's read side (the unicast
  // socket's when there is no group socket), which stays shut. Callable from any thread, the
  // receive thread included (from a handler), while the sockets are still open; then
  // TThread::Release frees the object, and the sockets may be closed once Release has
  // returned.
  void Stop();

  // Finished once this thread is done with the handler: what a successor waits for.
  const std::shared_ptr<THandlerTurn>& Turn() const { return FTurn; }

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  const TReadSockets FSockets;
  const std::int32_t FReceiveLength;
  const TUDPOnRecv FHandler;
  const std::shared_ptr<TReceiveSlots> FSlots;
  const std::shared_ptr<TReceiveError> FError;
  const std::shared_ptr<THandlerTurn> FAfter;
  const std::shared_ptr<THandlerTurn> FTurn = std::make_shared<THandlerTurn>();
};

}  // namespace skylark
