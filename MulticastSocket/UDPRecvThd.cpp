#include "MulticastSocket/UDPRecvThd.h"

#include "MulticastSocket/ReceiveSlots.h"

#include <cerrno>
#include <exception>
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
      FError(std::move(error)) {}

TUDPRecvThd::~TUDPRecvThd() {
  // The thread reads this object's members until it ends, so it must end before they go.
  WaitFor();
}

void TUDPRecvThd::Stop() {
  Terminate();
  // Ends the read the thread is blocked in, and makes every later read return at once: the
  // read side stays shut, so a stop that falls between the thread's test of the flag and its
  // read ends that read too (a signal sent in that gap would be lost). The flag is set first,
  // so the thread, woken, sees it before any handler call. The call fails with ENOTCONN on a
  // socket without a peer and still shuts the read side: its result says nothing here.
  sys::shutdown(FSocketHandle, SHUT_RD);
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
  while (!Terminated()) {
    // One call per burst: it blocks until the first datagram, then takes what else is queued
    // without waiting (MSG_WAITFORONE), so at light load a datagram costs one system call.
    const int count = sys::recvmmsg(FSocketHandle, slots.Messages(), slots.Count(), MSG_WAITFORONE);
    if (count < 0) {
      slots.Rearm(slots.Count());  // rare: whatever a failed read may have left
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // A stop asked while the read ran: no handler call follows it.
      if (Terminated() || !FHandler) continue;
      FHandler(slots.Buffer(0), -1, fromText, fromPort);
      continue;  // a failed read is followed by the next read, like any other
    }
    for (int i = 0; i < count; ++i) {
      // Tested before every call: once the stop is asked, the rest of the batch is dropped.
      if (Terminated()) return;
      const auto slot = static_cast<unsigned>(i);
      // A read of the shut read side, which only the stop does: never a datagram, and the
      // reads after it would all return at once.
      if (!slots.HasSender(slot)) return;
      if (!FHandler) continue;
      const sockaddr_in& from = slots.Sender(slot);
      // Most datagrams come from the sender of the one before: format only a new address.
      if (from.sin_addr.s_addr != fromAddress) {
        fromAddress = from.sin_addr.s_addr;
        fromText = sys::inet_ntoa(from.sin_addr);  // at most 15 characters: no allocation
      }
      fromPort = ntohs(from.sin_port);
      FHandler(slots.Buffer(slot), slots.Len(slot), fromText, fromPort);
    }
    slots.Rearm(static_cast<unsigned>(count));
  }
}

}  // namespace skylark
