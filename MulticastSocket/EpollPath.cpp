// The recvmmsg path: one level-triggered epoll set of both sockets, then recvmmsg of the one that
// is ready into the component's slots (docs/receive-engine.md, "The wait and the reads").
#include <cerrno>
#include <string>

#include "MulticastSocket/Delivery.h"
#include "MulticastSocket/ReceivePath.h"
#include "MulticastSocket/ReceiveSlots.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// Reads of a busy socket in a row before the next wait.
constexpr int kRereads = 16;

class TEpollPath final : public TReceivePath {
 public:
  TEpollPath(int wait, const TReadSockets& sockets, std::shared_ptr<TReceiveSlots> slots)
      : FWait(wait), FSockets(sockets), FSlots(std::move(slots)) {}
  ~TEpollPath() override { sys::close(FWait); }
  TEpollPath(const TEpollPath&) = delete;
  TEpollPath& operator=(const TEpollPath&) = delete;

  const char* Name() const override { return "recvmmsg"; }

  void Run(TDelivery& delivery, String& why) override {
    TBackoff backoff(FSockets.StopSide());
    FSlots->Rearm(FSlots->Count());  // as the receiver before left them
    epoll_event ready[2];
    while (!delivery.Stopped()) {
      const int n = sys::epoll_wait(FWait, ready, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        why = StoppedBy("wait on the epoll descriptor " + std::to_string(FWait), errno);
        return;
      }
      for (int i = 0; i < n; ++i)
        if (!ReadBatches(ready[i].data.fd, *FSlots, delivery, backoff, why)) return;
    }
  }

 private:
  const int FWait;
  const TReadSockets FSockets;
  // The component's, made once: no allocation per datagram, none per open.
  const std::shared_ptr<TReceiveSlots> FSlots;
};

}  // namespace

bool ReadBatches(sys::Socket fd, TReceiveSlots& slots, TDelivery& delivery, TBackoff& backoff,
                 String& why) {
  for (int reads = 0; reads <= kRereads; ++reads) {
    // Tested before every read: a stop (which makes the group socket ready) ends here, also
    // one that a handler asked on the last datagram of the read before, whose close may have
    // given the descriptor to another socket already.
    if (delivery.Stopped()) return false;
    const int count = sys::recvmmsg(fd, slots.Messages(), slots.Count(), MSG_DONTWAIT);
    if (count < 0) {
      const int error = errno;
      slots.Rearm(slots.Count());  // rare: whatever a failed read may have left
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return true;
      delivery.Failed(slots.Buffer(0));
      if (Unreadable(error)) {
        why = StoppedBy("receive on descriptor " + std::to_string(fd), error);
        return false;
      }
      // A handler that stopped the receiver in that call may have closed the socket too.
      if (delivery.Stopped()) return false;
      backoff.Failed();
      return true;
    }
    backoff.Succeeded();
    const auto used = static_cast<unsigned>(count);
    for (unsigned slot = 0; slot < used; ++slot)
      if (!delivery.Message(slots.Buffer(slot), slots.Length(slot), slots.SegmentSize(slot),
                            slots.Cut(slot), slots.Sender(slot), slots.SenderLength(slot)))
        return false;
    const bool busy = used > 1 || slots.SegmentSize(0) != 0;
    slots.Rearm(used);
    if (!busy) return true;
  }
  return true;
}

std::shared_ptr<TReceivePath> MakeEpollPath(const TReadSockets& sockets,
                                            const std::shared_ptr<TReceiveSlots>& slots,
                                            String& step) {
  const int wait = sys::epoll_create();
  if (wait < 0) {
    step = "epoll_create";
    return nullptr;
  }
  // Level-triggered, so a socket still holding datagrams after a read is ready again at once.
  for (sys::Socket s : {sockets.Group, sockets.Unicast}) {
    if (s == sys::kNoSocket) continue;
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = s;
    if (sys::epoll_ctl(wait, EPOLL_CTL_ADD, s, &interest) != 0) {
      const int error = errno;
      sys::close(wait);
      errno = error;
      step = "epoll_ctl EPOLL_CTL_ADD " + std::to_string(s);
      return nullptr;
    }
  }
  try {
    return std::make_shared<TEpollPath>(wait, sockets, slots);
  } catch (const std::bad_alloc&) {
    sys::close(wait);
    errno = ENOMEM;
    step = "the receiver's wait set";
    return nullptr;
  }
}

}  // namespace skylark
