#include <skylark/UDPRecvThd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <skylark/core/Exception.h>
#include "MulticastSocket/ReceiveSlots.h"
#include "MulticastSocket/ReceiverParts.h"

namespace skylark {
namespace {

// Reads of a busy socket in a row before the next wait (docs/receive-engine.md, "The wait and
// the reads").
constexpr int kRereads = 16;
// The longest pause between two reads that keep failing.
constexpr int kLongestPauseMs = 1000;

// An IPv6 sender as getnameinfo(NI_NUMERICHOST) writes it: with the zone of a link-local one,
// by its interface's name ("fe80::1%eth0"), or its number where no interface has it any more.
String SenderText6(const sockaddr_in6& from) {
  String text = sys::inet_ntop6(from.sin6_addr);
  if (from.sin6_scope_id == 0) return text;
  std::string zone;
  if (sys::if_indextoname(from.sin6_scope_id, zone) != 0) zone = std::to_string(from.sin6_scope_id);
  return text + "%" + zone;
}

bool Unusable(int error) {
  return error == EBADF || error == ENOTSOCK || error == EINVAL;
}

// The receive loop of one thread: its slots, its wait and the sender of the last datagram.
class TReceiveLoop {
 public:
  TReceiveLoop(const TThread& thread, const TReadSockets& sockets, TUDPOnRecv handler,
               std::int32_t receiveLength, TReceiveSlots& slots)
      : FThread(thread),
        FSockets(sockets),
        FHandler(handler),
        FReceiveLength(static_cast<std::size_t>(receiveLength)),
        FSlots(slots),
        FFromText(sys::inet_ntoa(in_addr{0})) {
    FSlots.Rearm(FSlots.Count());  // as the receiver before left them
  }
  ~TReceiveLoop() {
    if (FWait >= 0) sys::close(FWait);
  }
  TReceiveLoop(const TReceiveLoop&) = delete;
  TReceiveLoop& operator=(const TReceiveLoop&) = delete;

  // Runs until the stop, or until the sockets cannot be read (then with the reason in `why`).
  void Run(String& why) {
    if (!Watch(why)) {
      Report(-1);  // the wait is part of the read: a failed one is a failed read
      return;
    }
    epoll_event ready[2];
    while (!FThread.Terminated()) {
      const int n = sys::epoll_wait(FWait, ready, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        why = Reason("wait on the epoll descriptor " + std::to_string(FWait), errno);
        return;
      }
      for (int i = 0; i < n; ++i)
        if (!Drain(ready[i].data.fd, why)) return;
    }
  }

 private:
  static String Reason(const String& what, int error) {
    return what + ": " + std::strerror(error) + "; the receiver has stopped";
  }

  // The epoll set of the sockets, level-triggered, so a socket still holding datagrams after a
  // read is ready again at once.
  bool Watch(String& why) {
    FWait = sys::epoll_create();
    if (FWait < 0) {
      why = Reason("epoll_create", errno);
      return false;
    }
    int watched = 0;
    for (sys::Socket s : {FSockets.Group, FSockets.Unicast}) {
      if (s == sys::kNoSocket) continue;
      epoll_event interest{};
      interest.events = EPOLLIN;
      interest.data.fd = s;
      if (sys::epoll_ctl(FWait, EPOLL_CTL_ADD, s, &interest) != 0) {
        why = Reason("receive on descriptor " + std::to_string(s), errno);
        return false;
      }
      ++watched;
    }
    if (watched == 0) {
      // Started on a component that holds no socket (StartReceive while closed).
      why = Reason("receive without a socket (descriptor " + std::to_string(sys::kNoSocket) + ")",
                   EBADF);
      return false;
    }
    return true;
  }

  // Reads `fd` and delivers what came; false when the thread must end (with `why` set when it
  // ends for a reason other than the stop).
  bool Drain(sys::Socket fd, String& why) {
    for (int reads = 0; reads <= kRereads; ++reads) {
      // Tested before every read: a stop (which makes the group socket ready) ends here, also
      // one that a handler asked on the last datagram of the read before, whose close may have
      // given the descriptor to another socket already.
      if (FThread.Terminated()) return false;
      const int count = sys::recvmmsg(fd, FSlots.Messages(), FSlots.Count(), MSG_DONTWAIT);
      if (count < 0) {
        const int error = errno;
        FSlots.Rearm(FSlots.Count());  // rare: whatever a failed read may have left
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return true;
        Report(-1);
        if (Unusable(error)) {
          why = Reason("receive on descriptor " + std::to_string(fd), error);
          return false;
        }
        // A handler that stopped the receiver in that call may have closed the socket too.
        if (FThread.Terminated()) return false;
        Pause();
        return true;
      }
      FFailures = 0;
      const auto used = static_cast<unsigned>(count);
      for (unsigned slot = 0; slot < used; ++slot)
        if (!Deliver(slot)) return false;
      const bool busy = used > 1 || FSlots.SegmentSize(0) != 0;
      FSlots.Rearm(used);
      if (!busy) return true;
    }
    return true;
  }

  // One message: one datagram, or the datagrams of a coalesced one, each with its own call.
  bool Deliver(unsigned slot) {
    // Tested before every call: once the stop is asked, the rest of the read is dropped.
    if (FThread.Terminated()) return false;
    // A read of the shut read side, which only the stop does: never a datagram, and the reads
    // after it would all return at once.
    if (!FSlots.HasSender(slot)) return false;
    if (!FHandler) return true;
    const TSenderRecord& from = FSlots.Sender(slot);
    // Most datagrams come from the sender of the one before: format only a new address.
    if (from.V4.sin_family == AF_INET6) {
      if (!FFromV6 || std::memcmp(&from.V6.sin6_addr, &FFromAddress6, sizeof FFromAddress6) != 0 ||
          from.V6.sin6_scope_id != FFromScope) {
        FFromV6 = true;
        FFromAddress6 = from.V6.sin6_addr;
        FFromScope = from.V6.sin6_scope_id;
        FFromText = SenderText6(from.V6);
      }
    } else if (FFromV6 || from.V4.sin_addr.s_addr != FFromAddress) {
      FFromV6 = false;
      FFromAddress = from.V4.sin_addr.s_addr;
      FFromText = sys::inet_ntoa(from.V4.sin_addr);  // at most 15 characters: no allocation
    }
    FFromPort = ntohs(from.V4.sin_port);  // where both families keep it
    const char* bytes = FSlots.Buffer(slot);
    const std::size_t length = FSlots.Length(slot);
    const std::size_t segment = FSlots.SegmentSize(slot);
    if (segment == 0 || segment >= length) {
      Call(bytes, length, FSlots.Cut(slot));
      return true;
    }
    // All but the last datagram are one whole segment each, with the same length for every
    // call; only the last may be shorter, and only the last can have been cut (what did not
    // fit the slot is lost with it). The loop keeps its values in locals, which the handler
    // cannot change, so that a call per datagram costs little beyond the call itself.
    const TThread& thread = FThread;
    const TUDPOnRecv handler = FHandler;
    const String& fromText = FFromText;
    const std::uint16_t fromPort = FFromPort;
    const std::int32_t len = segment <= FReceiveLength ? static_cast<std::int32_t>(segment) : -1;
    const std::size_t last = (length - 1) / segment * segment;  // where the last one starts
    for (std::size_t at = 0; at < last; at += segment) {
      if (at != 0 && thread.Terminated()) return false;
      handler(bytes + at, len, fromText, fromPort);
    }
    if (thread.Terminated()) return false;
    Call(bytes + last, length - last, FSlots.Cut(slot));
    return true;
  }

  void Call(const char* bytes, std::size_t length, bool cut) {
    const bool whole = !cut && length <= FReceiveLength;
    FHandler(bytes, whole ? static_cast<std::int32_t>(length) : -1, FFromText, FFromPort);
  }

  // The one call for a failed read, with the sender record as the last datagram left it. A
  // stop asked while the read ran (or before it) means no call at all.
  void Report(std::int32_t len) {
    if (FHandler && !FThread.Terminated()) FHandler(FSlots.Buffer(0), len, FFromText, FFromPort);
  }

  // After the second failure in a row, waits 1 ms, then twice as long each time up to a
  // second (docs/receive-engine.md, "Read errors"); only the stop ends the wait early.
  void Pause() {
    ++FFailures;
    if (FFailures < 2) return;
    const int ms = std::min(kLongestPauseMs, 1 << std::min(FFailures - 2, 10));
    pollfd stop{FSockets.StopSide(), POLLRDHUP, 0};
    sys::poll(&stop, 1, ms);  // its result says nothing: the loop tests the flag next
  }

  const TThread& FThread;
  const TReadSockets FSockets;
  const TUDPOnRecv FHandler;
  const std::size_t FReceiveLength;
  // The component's, made once: no allocation per datagram, none per open.
  TReceiveSlots& FSlots;
  int FWait = -1;
  int FFailures = 0;
  // The sender of the last delivered datagram, all zero before the first; its text is ready
  // before any handler call. A failed read reports it, as the sender record was left.
  in_addr_t FFromAddress = 0;
  bool FFromV6 = false;
  in6_addr FFromAddress6{};
  std::uint32_t FFromScope = 0;
  std::uint16_t FFromPort = 0;
  String FFromText;
};

}  // namespace

void TReceiveError::Keep(String message) {
  std::lock_guard lock(FLock);
  FMessage = std::move(message);
}

String TReceiveError::Message() const {
  std::lock_guard lock(FLock);
  return FMessage;
}

void THandlerTurn::Finish() {
  {
    std::lock_guard lock(FLock);
    FFinished = true;
  }
  FChanged.notify_all();
}

bool THandlerTurn::WaitFinished(const TThread& waiter) {
  std::unique_lock lock(FLock);
  // The stop sets the flag before it takes the lock to wake this wait, so it is never missed.
  FChanged.wait(lock, [&] { return FFinished || waiter.Terminated(); });
  return FFinished;
}

void THandlerTurn::Wake() {
  { std::lock_guard lock(FLock); }
  FChanged.notify_all();
}

TUDPRecvThd::TUDPRecvThd(std::unique_ptr<TParts> parts)
    : TThread("skylark-recv"), F(std::move(parts)) {}

TUDPRecvThd::TUDPRecvThd(int socketHandle, TUDPOnRecv handler, std::int32_t receiveLength)
    : TUDPRecvThd([&] {
        int type = 0;
        socklen_t size = sizeof type;
        const bool asked = sys::getsockopt(socketHandle, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
        const int error = asked ? 0 : errno;
        if (!asked || type != SOCK_DGRAM)
          throw Exception("TUDPRecvThd descriptor " + std::to_string(socketHandle) +
                          " refused: takes a datagram socket" +
                          (asked ? "" : String(" (") + std::strerror(error) + ")"));
        if (receiveLength < 1 || receiveLength > kMaxReceiveLength)
          throw Exception("TUDPRecvThd receive length " + std::to_string(receiveLength) +
                          " refused: takes 1 to " + std::to_string(kMaxReceiveLength));
        auto parts = std::make_unique<TParts>();
        parts->Sockets.Group = socketHandle;
        parts->Handler = handler;
        parts->ReceiveLength = receiveLength;
        parts->Slots = std::make_shared<TReceiveSlots>();
        parts->Error = std::make_shared<TReceiveError>();
        parts->StopWhenDestroyed = true;
        return parts;
      }()) {
  // The class is final: the object is complete here, so the thread may run its Execute.
  Start();
}

TUDPRecvThd::~TUDPRecvThd() {
  if (F->StopWhenDestroyed && !Terminated()) Stop();
  // The thread reads this object's members until it ends, so it must end before they go.
  WaitFor();
}

void TUDPRecvThd::Stop() {
  Terminate();
  // The flag first, then the read side shut for good, which ends this wait and every later one
  // (docs/receive-engine.md, "The stop"); the result says nothing (ENOTCONN without a peer).
  sys::shutdown(F->Sockets.StopSide(), SHUT_RD);
  if (F->After != nullptr) F->After->Wake();
}

String TUDPRecvThd::ReceiveError() const {
  return F->Error->Message();
}

void TUDPRecvThd::DoTerminate() {
  // However Execute ended, this thread calls the handler no more.
  F->Turn->Finish();
  // What ended Execute escaped the handler.
  const std::exception_ptr fatal = FatalException();
  if (fatal == nullptr) return;
  String message;
  try {
    std::rethrow_exception(fatal);
  } catch (const std::exception& e) {
    // what() may be null in a careless exception class: never read through that.
    const char* what = e.what();
    message = what != nullptr && *what != '\0' ? what : "an exception without a message";
  } catch (...) {
    message = "an exception that is not a std::exception";
  }
  F->Error->Keep(std::move(message));
}

void TUDPRecvThd::Execute() {
  SetCurrentPriority(TThreadPriority::tpHighest);
  // A receiver of the same component that was stopped from inside its handler may still be in
  // that call: this one begins once it has returned.
  if (F->After != nullptr && !F->After->WaitFinished(*this)) return;
  TReceiveLoop loop(*this, F->Sockets, F->Handler, F->ReceiveLength, *F->Slots);
  String why;
  loop.Run(why);
  if (!why.empty()) F->Error->Keep(std::move(why));
}

}  // namespace skylark
