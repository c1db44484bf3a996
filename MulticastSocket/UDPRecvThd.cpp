#include "MulticastSocket/UDPRecvThd.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace skylark {
namespace {

// The destination address of a datagram, from its IP_PKTINFO record; false when it has none.
bool DestinationOf(msghdr& message, in_addr_t& destination) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      destination = info.ipi_addr.s_addr;
      return true;
    }
  }
  return false;
}

}  // namespace

TUDPRecvThd::TUDPRecvThd(const sys::Socket& socketHandle, TUDPOnRecv handler,
                         std::int32_t receiveLength, TReceiveFilter filter)
    : TThread("skylark-recv"),
      FSocketHandle(socketHandle),
      FReceiveLength(receiveLength),
      FHandler(handler),
      FFilter(filter) {
  FWakeup = sys::eventfd(0, EFD_NONBLOCK);
  if (FWakeup < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  try {
    Start();  // the class is final: every field is in place before Execute can run
  } catch (...) {
    sys::close(FWakeup);
    throw;
  }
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

void TUDPRecvThd::Execute() {
  SetCurrentPriority(TThreadPriority::tpHighest);

  char buffer[kReceiveBufferSize];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  sockaddr_in from{};
  String fromText;
  pollfd waits[2] = {{FSocketHandle, POLLIN, 0}, {FWakeup, POLLIN, 0}};

  while (!Terminated()) {
    // Wait for the socket or the stop, without a time-out; the result needs no look: the
    // reads below find out what is there, and the flag what the stop wants.
    sys::poll(waits, 2, -1);

    // Drain the socket before waiting again: one poll per burst, not one per datagram, and
    // the flag is tested before every read, so nothing is read once the stop has been asked.
    while (!Terminated()) {
      iovec part{buffer, static_cast<std::size_t>(FReceiveLength)};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t count = sys::recvmsg(FSocketHandle, &message, MSG_DONTWAIT);
      std::int32_t len;
      if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        len = -1;
      } else {
        if (FFilter.Enabled) {
          in_addr_t destination = 0;
          if (DestinationOf(message, destination) && destination != FFilter.Group &&
              destination != FFilter.Local)
            continue;
        }
        // Linux reports a cut datagram by its cut length and MSG_TRUNC; the handler is told -1.
        len = (message.msg_flags & MSG_TRUNC) ? -1 : static_cast<std::int32_t>(count);
      }
      if (FHandler) {
        fromText = sys::inet_ntoa(from.sin_addr);  // at most 15 characters: no allocation
        FHandler(buffer, len, fromText, ntohs(from.sin_port));
      }
      if (count < 0) break;  // a failed read goes back to the wait, like any other
    }
  }
}

}  // namespace skylark
