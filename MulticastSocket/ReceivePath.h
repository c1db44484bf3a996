// TReceivePath: the wait set of one receiver and the way its thread reads the sockets. The open
// makes it, as one of its steps, so that an open whose receiver could not wait fails with the
// reason; the receive thread runs it. How each path waits and reads: docs/receive-engine.md
// ("The wait and the reads").
#pragma once

#include <memory>

#include <skylark/core/String.h>
#include "MulticastSocket/ReceiverParts.h"

namespace skylark {

class TBackoff;
class TDelivery;
class TReceiveSlots;

class TReceivePath {
 public:
  virtual ~TReceivePath() = default;
  // The receive thread's loop: reads and delivers until the stop, or until the sockets cannot
  // be read (then with the reason in `why`).
  virtual void Run(TDelivery& delivery, String& why) = 0;
  // "io_uring" or "recvmmsg".
  virtual const char* Name() const = 0;
};

// Reads `fd` with recvmmsg(MSG_DONTWAIT) into the first TReceiveSlots::kSlots slots and
// delivers what came, again while a read brings more than one datagram (up to 16 reads in a
// row); true once the socket is drained or has been read enough, false when the thread must end
// (with `why` set when it ends for a reason other than the stop).
bool ReadBatches(sys::Socket fd, TReceiveSlots& slots, TDelivery& delivery, TBackoff& backoff,
                 String& why);

// The wait set of a receiver of `sockets`, reading into `slots`. Null when none could be made:
// then `step` names what failed and errno says why.
std::shared_ptr<TReceivePath> MakeReceivePath(const TReadSockets& sockets,
                                              const std::shared_ptr<TReceiveSlots>& slots,
                                              String& step);

// The io_uring path: one ring with a multishot receive on each socket into the slots.
std::shared_ptr<TReceivePath> MakeUringPath(const TReadSockets& sockets,
                                            const std::shared_ptr<TReceiveSlots>& slots,
                                            String& step);
// The recvmmsg path: an epoll set of the sockets, then recvmmsg of the one that is ready.
std::shared_ptr<TReceivePath> MakeEpollPath(const TReadSockets& sockets,
                                            const std::shared_ptr<TReceiveSlots>& slots,
                                            String& step);

}  // namespace skylark
