// Raw receivers: what a program that skips every library would write.
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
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
    if (FFd >= 0)
      FThread = std::thread([loop] {
        RaiseLikeTheComponent();
        loop();
      });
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

// Blocking recvmmsg with UDP_GRO on: runs of equal datagrams from one sender may arrive as one
// message, split here by the segment size that comes with it. 64 page-aligned slots of 64 KiB,
// each big enough for a whole coalesced message.
class RawGro final : public RawReceiver {
 public:
  static constexpr unsigned kSlots = 64;
  static constexpr std::size_t kSlotSize = 65536;
  explicit RawGro(const Where& at) : RawReceiver(at) {
    int one = 1;
    if (FFd >= 0 && setsockopt(FFd, SOL_UDP, UDP_GRO, &one, sizeof one) != 0)
      std::fprintf(stderr, "UDP_GRO: %s\n", std::strerror(errno));
    Run([this] {
      char* data = static_cast<char*>(::operator new (kSlots* kSlotSize, std::align_val_t{4096}));
      sockaddr_in from[kSlots];
      iovec parts[kSlots];
      mmsghdr messages[kSlots]{};
      alignas(cmsghdr) char control[kSlots][CMSG_SPACE(sizeof(int))];
      for (unsigned i = 0; i < kSlots; ++i) {
        parts[i] = {data + i * kSlotSize, kSlotSize};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_control = control[i];
      }
      while (!Stopped()) {
        for (auto& m : messages) {
          m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
          m.msg_hdr.msg_controllen = sizeof control[0];
        }
        const int n = recvmmsg(FFd, messages, kSlots, MSG_WAITFORONE, nullptr);
        long datagrams = 0;
        for (int i = 0; i < n; ++i) {
          msghdr& m = messages[i].msg_hdr;
          int segment = 0;
          for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
              std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
          const long length = messages[i].msg_len;
          datagrams += segment > 0 && length > segment ? (length + segment - 1) / segment : 1;
        }
        if (datagrams > 0) Count(datagrams);
      }
      ::operator delete (data, std::align_val_t{4096});
    });
  }
};

// Blocking recvmmsg into 33 slots of 63,488 bytes (the engine before the current one, at its
// largest receive length) placed `offset` bytes past a page boundary, or, with `offset` -1,
// wherever new char[] puts them: where the buffers start is what decides the kernel's copy.
class RawPlaced final : public RawReceiver {
 public:
  static constexpr unsigned kSlots = 33;
  static constexpr std::size_t kSlotSize = 63488;
  RawPlaced(const Where& at, long offset) : RawReceiver(at) {
    Run([this, offset] {
      const std::size_t bytes = kSlots * kSlotSize + 2 * 4096;
      char* storage = offset < 0
                          ? new char[bytes]
                          : static_cast<char*>(::operator new (bytes, std::align_val_t{4096}));
      char* data = offset < 0 ? storage : storage + offset;
      sockaddr_in from[kSlots];
      iovec parts[kSlots];
      mmsghdr messages[kSlots]{};
      for (unsigned i = 0; i < kSlots; ++i) {
        parts[i] = {data + i * kSlotSize, kSlotSize};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
      }
      while (!Stopped()) {
        for (auto& m : messages) m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        const int n = recvmmsg(FFd, messages, kSlots, MSG_WAITFORONE, nullptr);
        if (n > 0) Count(n);
      }
      if (offset < 0)
        delete[] storage;
      else
        ::operator delete (storage, std::align_val_t{4096});
    });
  }
};

}  // namespace

std::unique_ptr<Receiver> MakeRawPlaced(const Where& at, long offset) {
  return std::make_unique<RawPlaced>(at, offset);
}

std::unique_ptr<Receiver> MakeRawGro(const Where& at) {
  return std::make_unique<RawGro>(at);
}

std::unique_ptr<Receiver> MakeRawRecvfrom(const Where& at) {
  return std::make_unique<RawRecvfrom>(at);
}
std::unique_ptr<Receiver> MakeRawRecvmmsg(const Where& at) {
  return std::make_unique<RawRecvmmsg>(at);
}

}  // namespace bench
