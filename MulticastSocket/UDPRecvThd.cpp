#include "MulticastSocket/UDPRecvThd.h"

#include "MulticastSocket/ReceiveSlots.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

namespace skylark {

void TReceiveError::Keep(String message) {
  std::lock_guard lock(FLock);
  FMessage = std::move(message);
}

String TReceiveError::Message() const {
  std::lock_guard lock(FLock);
  return FMessage;
}

TUDPRecvThd::TUDPRecvThd(const sys::Socket& socketHandle, TUDPOnRecv handler,
                         std::int32_t receiveLength, std::shared_ptr<TReceiveError> error)
    : TThread("skylark-recv"),
      FSocketHandle(socketHandle),
      FReceiveLength(receiveLength),
      FHandler(handler),
      FError(std::move(error)) {
  FWakeup = sys::eventfd(0, EFD_NONBLOCK);
  if (FWakeup < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TUDPRecvThd::~TUDPRecvThd() {
  // The thread must be gone before its wake-up descriptor is.
  WaitFor();
  if (FWakeup >= 0) sys::close(FWakeup);
}

void TUDPRecvThd::Stop() {
  Terminate();
  // Poll sees the eventfd readable and returns; the loop then tests the flag before any read.
  sys::eventfd_signal(FWakeup);
}

void TUDPRecvThd::DoTerminate() {
  // What ended Execute escaped the handler (or, at worst, the sender text's allocation).
  const std::exception_ptr fatal = FatalException();
  if (fatal == nullptr || FError == nullptr) return;
  String message;
  try {
    std::rethrow_exception(fatal);
  } catch (const std::exception& e) {
    message = e.what();
    if (message.empty()) message = "an exception without a message";
  } catch (...) {
    message = "an exception that is not a std::exception";
  }
  FError->Keep(std::move(message));
}

void TUDPRecvThd::Execute() {
  SetCurrentPriority(TThreadPriority::tpHighest);

  // Made once for the thread's life: no allocation per datagram.
  TReceiveSlots slots(FReceiveLength);
  // The sender of the last delivered datagram, all zero before the first; its text is ready
  // before any handler call. A failed read reports it, as the sender record was left.
  in_addr_t fromAddress = 0;
  std::uint16_t fromPort = 0;
  String fromText = sys::inet_ntoa(in_addr{fromAddress});
  pollfd waits[2] = {{FSocketHandle, POLLIN, 0}, {FWakeup, POLLIN, 0}};

  while (!Terminated()) {
    // Wait for the socket or the stop, without a time-out; the result needs no look: the
    // read below finds out what is there, and the flag what the stop wants.
    sys::poll(waits, 2, -1);

    while (!Terminated()) {
      slots.Rearm();
      // Many datagrams per call. A batch that did not fill every slot took all that was
      // queued, so the next step is the wait, not a read that would only say EAGAIN: at light
      // load that is one wait and one read per burst.
      const int count = sys::recvmmsg(FSocketHandle, slots.Messages(), slots.Count(), MSG_DONTWAIT);
      if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        // A stop asked while the read ran: no handler call follows it.
        if (Terminated() || !FHandler) break;
        FHandler(slots.Buffer(0), -1, fromText, fromPort);
        break;  // a failed read goes back to the wait, like any other
      }
      for (int i = 0; i < count; ++i) {
        // Tested before every call: once the stop is asked, the rest of the batch is dropped.
        if (Terminated()) return;
        if (!FHandler) continue;
        const auto slot = static_cast<unsigned>(i);
        const sockaddr_in& from = slots.Sender(slot);
        // Most datagrams come from the sender of the one before: format only a new address.
        if (from.sin_addr.s_addr != fromAddress) {
          fromAddress = from.sin_addr.s_addr;
          fromText = sys::inet_ntoa(from.sin_addr);  // at most 15 characters: no allocation
        }
        fromPort = ntohs(from.sin_port);
        FHandler(slots.Buffer(slot), slots.Len(slot), fromText, fromPort);
      }
      if (static_cast<unsigned>(count) < slots.Count()) break;
    }
  }
}

}  // namespace skylark
