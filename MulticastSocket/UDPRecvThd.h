// TUDPRecvThd: the receive thread of an open component.
//
// It reads many datagrams per call from its copy of the socket handle into slots of its own,
// made when the thread starts, and calls the handler once per datagram, strictly one call after
// another in arrival order, each with its own sender; a datagram longer than the receive length
// gives len -1 with its first bytes in the buffer. It waits without a time-out,
// so an idle receiver takes no processor time. Stop() ends the wait at once, without waiting
// for a datagram; once it has been asked, no handler call and no socket call follows.
#pragma once

#include <cstdint>

#include "MulticastSocket/UDPOnRecv.h"
#include "platform/framework/TThread.h"
#include "platform/sockets.h"

namespace skylark {

class TUDPRecvThd final : public TThread {
 public:
  // One more than the largest receive length (63488), so a cut datagram is always detected.
  static constexpr std::int32_t kReceiveBufferSize = 63489;

  // Copies the handle's value, the handler and the receive length (at most 63488), then starts
  // the thread. Throws std::system_error when no wake-up descriptor or thread can be created.
  TUDPRecvThd(const sys::Socket& socketHandle, TUDPOnRecv handler, std::int32_t receiveLength);
  ~TUDPRecvThd() override;

  // Asks the thread to end and wakes its wait. Callable from any thread, the receive thread
  // included (from a handler); then TThread::Release frees the object.
  void Stop();

 protected:
  void Execute() override;

 private:
  const sys::Socket FSocketHandle;
  const std::int32_t FReceiveLength;
  const TUDPOnRecv FHandler;
  int FWakeup = -1;
};

}  // namespace skylark
