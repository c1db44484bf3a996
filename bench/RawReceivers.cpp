// Raw receivers: what a program that skips every library would write.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bench/Harness.h"
#include "bench/Receivers.h"

namespace bench {
namespace {

// A blocking loop on one socket; a receive time-out lets it see its stop.
class RawReceiver : public Receiver {
 public:
  explicit RawReceiver(const Where& at)
      : FFd(JoinedSocket(
            at.Group, at.Port,
            at.BindToGroup ? GroupAddress(at.Group, at.Port).sin_addr.s_addr : htonl(INADDR_ANY))) {
    // 100 ms is far off every round, and only the stop waits for it.
    timeval wake{0, 100000};
    if (FFd >= 0) setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  }
  ~RawReceiver() override {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
    if (FFd >= 0) close(FFd);
  }
  bool Ok() const override { return FFd >= 0; }

 protected:
  template <class Loop>
  void Run(Loop loop) {
    if (FFd >= 0) FThread = std::thread(loop);
  }
  bool Stopped() const { return FStop.load(std::memory_order_relaxed); }
  int FFd;

 private:
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

class RawRecvfrom final : public RawReceiver {
 public:
  explicit RawRecvfrom(const Where& at) : RawReceiver(at) {
    Run([this] {
      static thread_local char data[65536];
      sockaddr_in from{};
      while (!Stopped()) {
        socklen_t length = sizeof from;
        if (recvfrom(FFd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length) >= 0)
          Count();
      }
    });
  }
};

// Blocking recvmmsg that returns as soon as one datagram is there (MSG_WAITFORONE).
class RawRecvmmsg final : public RawReceiver {
 public:
  static constexpr unsigned kSlots = 32;
  static constexpr std::size_t kSlotSize = 2048;
  explicit RawRecvmmsg(const Where& at) : RawReceiver(at) {
    Run([this] {
      static thread_local char data[kSlots][kSlotSize];
      sockaddr_in from[kSlots];
      iovec parts[kSlots];
      mmsghdr messages[kSlots]{};
      for (unsigned i = 0; i < kSlots; ++i) {
        parts[i] = {data[i], kSlotSize};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
      }
      while (!Stopped()) {
        for (auto& m : messages) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        int n = recvmmsg(FFd, messages, kSlots, MSG_WAITFORONE, nullptr);
        if (n > 0) Count(n);
      }
    });
  }
};

}  // namespace

std::unique_ptr<Receiver> MakeRawRecvfrom(const Where& at) {
  return std::make_unique<RawRecvfrom>(at);
}
std::unique_ptr<Receiver> MakeRawRecvmmsg(const Where& at) {
  return std::make_unique<RawRecvmmsg>(at);
}

}  // namespace bench
