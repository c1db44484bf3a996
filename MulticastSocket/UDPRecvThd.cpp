#include "MulticastSocket/UDPRecvThd.h"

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

  char buffer[kReceiveBufferSize];
  // All zero until the first datagram fills it; its text is ready before any handler call.
  sockaddr_in from{};
  in_addr_t fromAddress = from.sin_addr.s_addr;
  String fromText = sys::inet_ntoa(from.sin_addr);
  pollfd waits[2] = {{FSocketHandle, POLLIN, 0}, {FWakeup, POLLIN, 0}};

  while (!Terminated()) {
    // Wait for the socket or the stop, without a time-out; the result needs no look: the
    // reads below find out what is there, and the flag what the stop wants.
    sys::poll(waits, 2, -1);

    // Drain the socket before waiting again: one poll per burst, not one per datagram, and
    // the flag is tested before every read, so nothing is read once the stop has been asked.
    while (!Terminated()) {
      socklen_t fromLength = sizeof from;
      // recvfrom, not recvmsg: the kernel's work per datagram is measurably smaller. With
      // MSG_TRUNC Linux gives a cut datagram's full length, so a cut shows as a count above
      // the receive length; the buffer then holds its first FReceiveLength bytes.
      ssize_t count =
          sys::recvfrom(FSocketHandle, buffer, static_cast<std::size_t>(FReceiveLength),
                        MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
      // A stop asked while the read ran: no handler call follows it, whatever was read.
      if (Terminated()) break;
      std::int32_t len;
      if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        len = -1;
      } else {
        len = count > FReceiveLength ? -1 : static_cast<std::int32_t>(count);
      }
      if (FHandler) {
        // Most datagrams come from the sender of the one before: format only a new address.
        if (from.sin_addr.s_addr != fromAddress) {
          fromAddress = from.sin_addr.s_addr;
          fromText = sys::inet_ntoa(from.sin_addr);  // at most 15 characters: no allocation
        }
        FHandler(buffer, len, fromText, ntohs(from.sin_port));
      }
      if (count < 0) break;  // a failed read goes back to the wait, like any other
    }
  }
}

}  // namespace skylark
