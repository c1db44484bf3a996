// What a TUDPRecvThd is made of, behind its public header: the sockets it waits on, the slots it
// reads into, where the reason it ended early goes, and the handler call of a receiver before
// it that it waits for. How it waits, reads, splits coalesced messages, stops and handles read
// errors, and why so: docs/receive-engine.md ("The wait and the reads", "The stop", "Read
// errors").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <skylark/UDPOnRecv.h>
#include <skylark/UDPRecvThd.h>
#include <skylark/core/String.h>
#include <skylark/core/TThread.h>
#include "platform/sockets.h"

namespace skylark {

class TReceivePath;
class TReceiveSlots;

// Why the receive thread of the current open ended early: the message of an exception that
// escaped a handler, or why the socket could not be read. One per component, shared with its
// receive threads, since a thread may outlive its component (a handler that deletes it, then
// raises). Each open renews it, and what a thread of an earlier open keeps afterwards is
// dropped: a monitoring thread may read it while the owner reopens. Safe to use from any
// thread at any time.
class TReceiveError {
 public:
  // A new open: the message is forgotten; gives the open's number, which its threads keep by.
  std::uint64_t Renew();
  // Keeps `message` when `open` is still the current open.
  void Keep(std::uint64_t open, String message);
  String Message() const;

 private:
  mutable std::mutex FLock;
  std::uint64_t FOpen = 0;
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
  int Family = AF_INET;                  // of both: the room a sender record takes

  // The one whose read side the stop shuts: the group socket, else the unicast one.
  sys::Socket StopSide() const { return Group != sys::kNoSocket ? Group : Unicast; }
};

// Hidden, unlike the class it belongs to: nothing outside the library may use it.
struct __attribute__((visibility("hidden"))) TUDPRecvThd::TParts {
  TReadSockets Sockets;
  TUDPOnRecv Handler;
  std::int32_t ReceiveLength = 0;
  // The wait set and the reads, made by the open; kept alive by the thread until it ends.
  std::shared_ptr<TReceivePath> Path;
  // Where the reason goes when the thread ends early, and the open it belongs to.
  std::shared_ptr<TReceiveError> Error;
  std::uint64_t Open = 0;
  // When given, the thread reads and calls the handler only once this call has returned.
  std::shared_ptr<THandlerTurn> After;
  // Finished once this thread is done with the handler: what a successor waits for.
  std::shared_ptr<THandlerTurn> Turn = std::make_shared<THandlerTurn>();
  // Whether the destructor asks for the stop: a caller's receiver may be destroyed while it
  // runs, a component always stops its own first (and may have closed its sockets by then).
  bool StopWhenDestroyed = false;
  // A caller's receiver reads through a duplicate of the caller's descriptor, its own, which
  // goes with these parts, after the wait set: the caller may close its descriptor at any time
  // and the system may give that number to another file (docs/receive-engine.md, "A caller's
  // socket"). None for a component's receiver, whose sockets the component closes.
  sys::Socket Own = sys::kNoSocket;

  TParts() = default;
  TParts(const TParts&) = delete;
  TParts& operator=(const TParts&) = delete;
  ~TParts() {
    Path.reset();
    if (Own != sys::kNoSocket) sys::close(Own);
  }
};

}  // namespace skylark
