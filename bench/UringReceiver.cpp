// A raw io_uring receiver: one multishot recvmsg with a ring of provided buffers, and the stop
// as a read of an eventfd on the same ring. Measured to decide whether the component should
// read this way.
#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/Harness.h"
#include "bench/Receivers.h"

namespace bench {
namespace {

// Counts datagrams on a thread that owns an io_uring, without a system call per datagram. The
// constructor opens the socket and eventfd, starts the thread and spins until FReady reports the
// outcome, so Ok() is settled once it returns. The thread registers the buffers, arms one
// multishot receive and handles completions in batches, handing used buffers back to the kernel.
// The destructor writes the eventfd, whose pending read ends the loop, and joins before it frees
// memory.
class UringReceiver final : public Receiver {
 public:
  static constexpr unsigned kBuffers = 256;
  // Each buffer also holds a 16-byte result header and the 16-byte sender address, leaving 2016
  // bytes for payload; a 1400-byte datagram uses 1432.
  static constexpr unsigned kBufferSize = 2048;
  static constexpr int kGroup = 1;

  explicit UringReceiver(const Where& at)
      : FFd(JoinedSocket(at.Group, at.Port)), FWake(eventfd(0, EFD_CLOEXEC)) {
    if (FFd < 0) return;
    io_uring_params params{};
    // DEFER_TASKRUN requires SINGLE_ISSUER and holds completion work back until the thread waits
    // for events.
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    // The ring belongs to the thread that submits: it is set up there.
    FThread = std::thread([this, params]() mutable {
      RaiseLikeTheComponent();
      int rc = io_uring_queue_init_params(64, &FRing, &params);
      if (rc == 0) rc = SetUpBuffers();
      if (rc != 0) {
        std::fprintf(stderr, "io_uring: %s\n", std::strerror(-rc));
        FReady.store(-1);
        return;
      }
      FReady.store(1);
      Loop();
      io_uring_queue_exit(&FRing);
    });
    while (FReady.load() == 0) std::this_thread::yield();
    // Joining a failed thread here leaves it unjoinable, so the destructor skips the wake-up.
    if (FReady.load() < 0) FThread.join();
  }
  ~UringReceiver() override {
    if (FThread.joinable()) {
      eventfd_write(FWake, 1);
      FThread.join();
    }
    // Only after the join, since the loop uses these buffers until it ends.
    if (FBufferRing != nullptr) munmap(FBufferRing, RingBytes());
    delete[] FData;
    if (FFd >= 0) close(FFd);
    close(FWake);
  }
  bool Ok() const override { return FFd >= 0 && FReady.load() > 0; }

 private:
  // 256 entries of 16 bytes make 4096. The kernel wants the ring page-aligned, which mmap
  // provides, and its entry count a power of two.
  static std::size_t RingBytes() { return kBuffers * sizeof(io_uring_buf); }

  int SetUpBuffers() {
    void* mem =
        mmap(nullptr, RingBytes(), PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mem == MAP_FAILED) return -errno;
    FBufferRing = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<unsigned long>(mem);
    reg.ring_entries = kBuffers;
    reg.bgid = kGroup;
    int rc = io_uring_register_buf_ring(&FRing, &reg, 0);
    if (rc != 0) return rc;
    io_uring_buf_ring_init(FBufferRing);
    FData = new char[kBuffers * kBufferSize];
    for (unsigned i = 0; i < kBuffers; ++i) Give(i, static_cast<int>(i));
    io_uring_buf_ring_advance(FBufferRing, kBuffers);
    return 0;
  }
  // `offset` counts entries added since the last advance. Repeating one would overwrite a slot not
  // yet published.
  void Give(unsigned id, int offset) {
    io_uring_buf_ring_add(FBufferRing, FData + id * kBufferSize, kBufferSize,
                          static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBuffers),
                          offset);
  }
  void ArmReceive() {
    io_uring_sqe* sqe = io_uring_get_sqe(&FRing);
    // A member, because completions are decoded against its lengths long after this call returns.
    FMessage = msghdr{};
    FMessage.msg_namelen = sizeof(sockaddr_in);
    io_uring_prep_recvmsg_multishot(sqe, FFd, &FMessage, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
    io_uring_sqe_set_data64(sqe, 1);
  }
  void Loop() {
    ArmReceive();
    io_uring_sqe* stop = io_uring_get_sqe(&FRing);
    io_uring_prep_read(stop, FWake, &FWakeValue, sizeof FWakeValue, 0);
    io_uring_sqe_set_data64(stop, 2);
    for (;;) {
      io_uring_submit_and_wait(&FRing, 1);
      io_uring_cqe* cqe;
      unsigned seen = 0, head, given = 0;
      bool rearm = false, stopped = false;
      io_uring_for_each_cqe(&FRing, head, cqe) {
        ++seen;
        // No return here: the rest of the batch is still counted and the queue advanced first.
        if (cqe->user_data == 2) {
          stopped = true;
          continue;
        }
        if (cqe->res >= 0 && (cqe->flags & IORING_CQE_F_BUFFER) != 0) {
          // The buffer id sits above the low 16 flag bits: 0x00050003 means buffer 5, at byte
          // 10240, with more completions to come.
          const unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
          if (io_uring_recvmsg_validate(FData + id * kBufferSize, cqe->res, &FMessage) != nullptr)
            Count();
          Give(id, static_cast<int>(given++));
        }
        // Without this flag the multishot receive has ended, for instance because the buffers ran
        // out.
        if ((cqe->flags & IORING_CQE_F_MORE) == 0) rearm = true;
      }
      io_uring_cq_advance(&FRing, seen);
      // Buffers go back before re-arming, so the new receive finds some to fill.
      if (given > 0) io_uring_buf_ring_advance(FBufferRing, static_cast<int>(given));
      if (stopped) return;
      if (rearm) {
        ++FRearms;
        ArmReceive();
      }
    }
  }

  int FFd;
  int FWake;
  // 0 while setting up, 1 when ready, -1 on failure.
  std::atomic<int> FReady{0};
  io_uring FRing{};
  io_uring_buf_ring* FBufferRing = nullptr;
  char* FData = nullptr;
  msghdr FMessage{};
  eventfd_t FWakeValue = 0;
  long FRearms = 0;
  std::thread FThread;
};

}  // namespace

std::unique_ptr<Receiver> MakeUring(const Where& at) {
  return std::make_unique<UringReceiver>(at);
}

}  // namespace bench
