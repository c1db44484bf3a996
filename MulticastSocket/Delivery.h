// TDelivery: what a receive thread does with each message it has read, whichever way it read
// it: one handler call per datagram, a coalesced message split into its datagrams, the cut
// marked, the sender formatted only when it changes, and no call once the stop was asked. And
// TBackoff: the pause after reads that keep failing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include <skylark/UDPOnRecv.h>
#include <skylark/core/String.h>
#include <skylark/core/TThread.h>
#include "platform/sockets.h"

namespace skylark {

class TDelivery {
 public:
  TDelivery(const TThread& thread, TUDPOnRecv handler, std::int32_t receiveLength);

  // One message of `length` bytes from `from` (its length `fromLength`): one datagram, or with
  // a `segment` size the datagrams of a coalesced one; `cut` when it did not fit its buffer.
  // False when the thread must end: the stop was asked, or the message is the empty read of a
  // shut read side (no sender), which only the stop makes.
  bool Message(const char* bytes, std::size_t length, std::size_t segment, bool cut,
               const sockaddr* from, socklen_t fromLength);
  // The one call for a failed read, `buffer` holding nothing of use, with the sender before (all
  // zero before any). No call once the stop was asked.
  void Failed(const char* buffer);
  bool Stopped() const { return FThread.Terminated(); }

 private:
  void Call(const char* bytes, std::size_t length, bool cut);

  const TThread& FThread;
  const TUDPOnRecv FHandler;
  const std::size_t FReceiveLength;
  // Formats `from` where it differs from the sender before.
  void TakeSender(const sockaddr* from);

  // The sender of the last delivered datagram, all zero before the first; its text is ready
  // before any handler call.
  in_addr_t FFromAddress = 0;
  bool FFromV6 = false;
  in6_addr FFromAddress6{};
  std::uint32_t FFromScope = 0;
  std::uint16_t FFromPort = 0;
  String FFromText;
};

// After the second failed read in a row, a pause of 1 ms, then twice as long each time up to a
// second (docs/receive-engine.md, "Read errors"); only the shut read side of `stopSide`, which
// the stop makes, ends it early.
class TBackoff {
 public:
  explicit TBackoff(sys::Socket stopSide) : FStopSide(stopSide) {}
  void Failed();
  void Succeeded() { FFailures = 0; }

 private:
  const sys::Socket FStopSide;
  int FFailures = 0;
};

// Whether a read failed with `error` says that the socket cannot be read at all.
inline bool Unreadable(int error) {
  return error == EBADF || error == ENOTSOCK || error == EINVAL;
}

// The reason a receiver gives when it stops on `what` failing with `error`.
String StoppedBy(const String& what, int error);

}  // namespace skylark
