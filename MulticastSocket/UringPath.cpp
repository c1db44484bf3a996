// The io_uring path: one ring per open, with a multishot recvmsg on each socket that takes the
// component's slots as provided buffers, and one wait for both (docs/receive-engine.md, "The
// wait and the reads").
#include <liburing.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "MulticastSocket/Delivery.h"
#include "MulticastSocket/ReceivePath.h"
#include "MulticastSocket/ReceiveSlots.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// What each request of the ring is, in its user data.
enum TRequest : std::uint64_t { kGroupReceive = 1, kUnicastReceive, kStopPoll };
constexpr int kBufferGroup = 0;
// The ring's buffers: the slots that the recvmmsg reads leave free.
constexpr unsigned kRingBuffers = TReceiveSlots::kBuffers - TReceiveSlots::kSlots;
// Room for the sender and for the segment size of a coalesced message, which each buffer holds
// ahead of the datagram: with the kernel's 16-byte header, 64 bytes for an IPv4 sender, so that
// the datagram starts on a cache line. The control messages follow the sender's room, which
// must keep them aligned: an IPv6 sender's 28 bytes take 32.
constexpr socklen_t NameRoom(int family) {
  const std::size_t name = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return static_cast<socklen_t>((name + alignof(cmsghdr) - 1) / alignof(cmsghdr) *
                                alignof(cmsghdr));
}
constexpr socklen_t kControlRoom = 32;
// Each buffer starts this many cache lines into its slot, one more than the one before, so that
// the first lines of the buffers (what a small datagram fills) do not all fall into one set of
// the processor's caches, as page-aligned ones do; the rest of the slot is room for a coalesced
// message.
constexpr std::size_t kStagger = 64;
constexpr std::size_t kBufferSize = TReceiveSlots::kSlotSize - TReceiveSlots::kPage;
static_assert(kStagger * kRingBuffers <= TReceiveSlots::kPage);
static_assert(kBufferSize >= 16 + NameRoom(AF_INET6) + kControlRoom + 65535);
// The most completions taken in one go: one per buffer, and the stop's.
constexpr unsigned kCompletions = kRingBuffers + 4;
// A socket that brought this many datagrams in one wait is busy: it is read with recvmmsg until
// it is drained before the next wait, which costs less per datagram than a completion each; a
// quiet one costs one wait per datagram and no read. The ring reads only inside the thread's own
// waits, so the datagrams keep their order.
constexpr unsigned kBusy = 8;

class TUringPath final : public TReceivePath {
 public:
  TUringPath(const TReadSockets& sockets, std::shared_ptr<TReceiveSlots> slots)
      : FSockets(sockets), FSlots(std::move(slots)) {
    FTemplate.msg_namelen = NameRoom(sockets.Family);
    FTemplate.msg_controllen = kControlRoom;
  }
  ~TUringPath() override {
    if (FReady) sys::uring_exit(&FRing);
    if (FEntries != nullptr) ::munmap(FEntries, TReceiveSlots::kPage);
  }
  TUringPath(const TUringPath&) = delete;
  TUringPath& operator=(const TUringPath&) = delete;

  const char* Name() const override { return "io_uring"; }

  // The ring, disabled until its thread starts it, and the slots registered as its buffers.
  // False with `step` and errno set when the kernel refuses any of it.
  bool SetUp(String& step) {
    // DEFER_TASKRUN (Linux 6.1) does the receives when the thread waits, on its own CPU and in
    // one go; a kernel that has it has multishot recvmsg and buffer rings too. The thread that
    // starts the ring is then the only one that may submit to it.
    if (sys::uring_setup(kEntries, kCompletionRoom, &FRing,
                         IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                             IORING_SETUP_R_DISABLED) < 0) {
      step = "io_uring_setup";
      return false;
    }
    FReady = true;
    // The ring of buffer entries is the open's own: a ring of an earlier open, stopped from its
    // handler, may still be cancelling its receives.
    void* page = ::mmap(nullptr, TReceiveSlots::kPage, PROT_READ | PROT_WRITE,
                        MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (page == MAP_FAILED) {
      step = "mmap of the buffer ring";
      return false;
    }
    FEntries = static_cast<io_uring_buf_ring*>(page);
    if (sys::uring_register_buffers(&FRing, FEntries, kRingBuffers, kBufferGroup) < 0) {
      step = "io_uring_register_buf_ring";
      return false;
    }
    io_uring_buf_ring_init(FEntries);
    for (unsigned id = 0; id < kRingBuffers; ++id) Give(id, static_cast<int>(id));
    io_uring_buf_ring_advance(FEntries, static_cast<int>(kRingBuffers));
    return true;
  }

  void Run(TDelivery& delivery, String& why) override {
    if (sys::uring_enable(&FRing) < 0) {
      why = StoppedBy("start the io_uring ring", errno);
      return;
    }
    // Whatever ends the loop, a handler that raised included, the receives end with it: no
    // request may hold the sockets once the thread is gone.
    struct TCancelAtEnd {
      TUringPath& Path;
      ~TCancelAtEnd() { Path.CancelAll(); }
    } cancel{*this};
    TBackoff backoff(FSockets.StopSide());
    FSlots->Rearm(FSlots->Count());  // for the reads of a busy socket
    // The stop shuts the read side of the stop side, which ends this poll: the one wait
    // that the stop ends, also when it falls before the wait began.
    Prepare(kStopPoll);
    for (sys::Socket s : {FSockets.Group, FSockets.Unicast})
      if (s != sys::kNoSocket) Arm(s == FSockets.Group ? kGroupReceive : kUnicastReceive);
    io_uring_cqe* done[kCompletions];
    while (!delivery.Stopped()) {
      if (sys::uring_submit_and_wait(&FRing, 1) < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EBUSY) continue;
        why = StoppedBy("wait on the io_uring ring", errno);
        return;
      }
      const unsigned n = sys::uring_completions(&FRing, done, kCompletions);
      bool more = true;
      FArrived[0] = FArrived[1] = 0;
      for (unsigned i = 0; i < n && more; ++i) {
        // Taken before the entry goes back to the kernel, which may then fill it anew; each goes
        // back before the handler sees its datagram, so that one that raises leaves none unseen.
        const io_uring_cqe cqe = *done[i];
        io_uring_cq_advance(&FRing, 1);
        more = Complete(cqe, delivery, backoff, why);
      }
      // The handler is done with every buffer of these: they go back to the kernel at once.
      if (FGiven > 0) io_uring_buf_ring_advance(FEntries, std::exchange(FGiven, 0));
      if (!more) return;
      for (TRequest r : {kGroupReceive, kUnicastReceive})
        if (FArrived[r - kGroupReceive] >= kBusy &&
            !ReadBatches(Socket(r), *FSlots, delivery, backoff, why))
          return;
    }
  }

 private:
  // A round prepares at most the stop's poll and two receives; completions come one per
  // datagram, up to one per buffer before the thread takes them: a full completion queue would
  // end the multishot receives.
  static constexpr unsigned kEntries = 8;
  static constexpr unsigned kCompletionRoom = 4 * TReceiveSlots::kBuffers;

  char* Buffer(unsigned id) const {
    return FSlots->Storage(TReceiveSlots::kSlots + id) + id * kStagger;
  }

  void Give(unsigned id, int offset) {
    io_uring_buf_ring_add(FEntries, Buffer(id), kBufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(kRingBuffers), offset);
  }

  io_uring_sqe* Prepare(TRequest what) {
    io_uring_sqe* sqe = io_uring_get_sqe(&FRing);
    if (sqe == nullptr) {
      // The queue holds at most the few requests that one round prepares: submit them first.
      sys::uring_submit_and_wait(&FRing, 0);
      sqe = io_uring_get_sqe(&FRing);
    }
    if (what == kStopPoll) io_uring_prep_poll_add(sqe, FSockets.StopSide(), POLLRDHUP);
    io_uring_sqe_set_data64(sqe, what);  // the other requests' preparations set it again
    ++FInFlight;
    return sqe;
  }

  void Arm(TRequest what) {
    io_uring_sqe* sqe = Prepare(what);
    io_uring_prep_recvmsg_multishot(sqe, what == kGroupReceive ? FSockets.Group : FSockets.Unicast,
                                    &FTemplate, 0);
    io_uring_sqe_set_data64(sqe, what);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
  }

  // One completion; false when the thread must end (with `why` set when it ends for a reason
  // other than the stop).
  bool Complete(const io_uring_cqe& cqe, TDelivery& delivery, TBackoff& backoff, String& why) {
    const std::uint64_t what = cqe.user_data;
    const bool ends = (cqe.flags & IORING_CQE_F_MORE) == 0;
    if (ends) --FInFlight;
    // The read side is shut, which only the stop does: nothing more can be read, as on the
    // recvmmsg path where the read of a shut read side ends the thread.
    if (what == kStopPoll) return false;
    char* buffer = nullptr;
    if ((cqe.flags & IORING_CQE_F_BUFFER) != 0) {
      const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
      buffer = Buffer(id);
      Give(id, FGiven++);
    }
    if (cqe.res >= 0 && buffer != nullptr) {
      backoff.Succeeded();
      ++FArrived[what - kGroupReceive];
      if (!Deliver(buffer, cqe.res, delivery)) return false;
    } else if (cqe.res < 0 && cqe.res != -ENOBUFS && cqe.res != -EINTR && cqe.res != -ECANCELED) {
      // Out of buffers is no failed read: the datagrams wait in the socket until they are
      // back, and the receive is armed again below.
      const int error = -cqe.res;
      delivery.Failed(buffer != nullptr ? buffer : Buffer(0));
      if (Unreadable(error)) {
        why = StoppedBy("receive on descriptor " + std::to_string(Socket(what)), error);
        return false;
      }
      if (delivery.Stopped()) return false;
      backoff.Failed();
    }
    // A multishot receive ends after an empty datagram, a failure or a lack of buffers.
    if (ends && !delivery.Stopped()) Arm(static_cast<TRequest>(what));
    return !delivery.Stopped();
  }

  bool Deliver(char* buffer, int size, TDelivery& delivery) {
    io_uring_recvmsg_out* out = io_uring_recvmsg_validate(buffer, size, &FTemplate);
    if (out == nullptr) return true;
    const auto length = io_uring_recvmsg_payload_length(out, size, &FTemplate);
    std::size_t segment = 0;
    for (cmsghdr* c = io_uring_recvmsg_cmsg_firsthdr(out, &FTemplate); c != nullptr;
         c = io_uring_recvmsg_cmsg_nexthdr(out, &FTemplate, c)) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
      int gro = 0;
      std::memcpy(&gro, CMSG_DATA(c), sizeof gro);
      segment = gro > 0 ? static_cast<std::size_t>(gro) : 0;
    }
    return delivery.Message(static_cast<const char*>(io_uring_recvmsg_payload(out, &FTemplate)),
                            length, segment, (out->flags & MSG_TRUNC) != 0,
                            static_cast<const sockaddr*>(io_uring_recvmsg_name(out)),
                            static_cast<socklen_t>(out->namelen));
  }

  sys::Socket Socket(std::uint64_t what) const {
    return what == kGroupReceive ? FSockets.Group : FSockets.Unicast;
  }

  // Ends every request and waits until each has said its last: then no receive holds a socket
  // or may write into a buffer any more. Nothing is delivered from here on.
  void CancelAll() {
    if (FInFlight > 0) sys::uring_cancel(&FRing, FInFlight);
    FInFlight = 0;
  }

  const TReadSockets FSockets;
  // The component's, made once: no allocation per datagram, none per open.
  const std::shared_ptr<TReceiveSlots> FSlots;
  io_uring FRing{};
  bool FReady = false;
  io_uring_buf_ring* FEntries = nullptr;
  // What each receive asks for ahead of the datagram in its buffer.
  msghdr FTemplate{};
  // Buffers given back in this round, and the requests that have not said their last.
  int FGiven = 0;
  int FInFlight = 0;
  // The datagrams of this round's completions, of the group socket and of the unicast one.
  unsigned FArrived[2] = {0, 0};
};

}  // namespace

std::shared_ptr<TReceivePath> MakeUringPath(const TReadSockets& sockets,
                                            const std::shared_ptr<TReceiveSlots>& slots,
                                            String& step) {
  auto path = std::make_shared<TUringPath>(sockets, slots);
  if (path->SetUp(step)) return path;
  const int error = errno;
  path.reset();
  errno = error;
  return nullptr;
}

}  // namespace skylark
