// Receive throughput of TMulticastSocket against a raw blocking recvfrom loop, on loopback
// multicast, under the load of four sender processes; then the stop latency and the idle cost.
//
//   receive_throughput [datagrams per sender [rounds]]      (defaults 200000 and 5)
//
// Both receivers use a 63488-byte receive buffer. On loopback the kernel does the receiving
// work inside the sender's call, so a single sender cannot load a receiver: four do.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "MulticastSocket/MulticastSocket.h"

using namespace skylark;
using Clock = std::chrono::steady_clock;

// Every allocation of the process is counted, to show that the receive path makes none.
static std::atomic<long> gAllocations{0};
void* operator new(std::size_t n) {
  ++gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr const char* kGroup = "239.255.77.1";
constexpr int kPort = 31611;  // below the ephemeral range
constexpr int kSenders = 4;
constexpr int kRecvBuf = TMulticastSocket::kMaxBufSize;

// Forks the senders; each sends `count` datagrams of `size` bytes as fast as it can.
using Senders = std::array<pid_t, kSenders>;

Senders StartSenders(int count, std::size_t size) {
  Senders pids{};
  for (int s = 0; s < kSenders; ++s) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      in_addr lo{htonl(INADDR_LOOPBACK)};  // loopback only
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      to.sin_addr.s_addr = inet_addr(kGroup);
      std::string payload(size, 'x');
      for (int i = 0; i < count; ++i)
        sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      _exit(0);
    }
    pids[static_cast<std::size_t>(s)] = pid;
  }
  return pids;
}

void WaitSenders(const Senders& pids) {
  for (pid_t p : pids) waitpid(p, nullptr, 0);
}

struct Result {
  long Delivered;
  double Seconds;
  long Allocations = 0;
};

// Waits until `counter` has been still for 200 ms.
void WaitQuiet(const std::atomic<long>& counter) {
  long last = -1;
  while (counter.load() != last) {
    last = counter.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

struct TCounter {
  std::atomic<long> Count{0};
  void DataArrive(const void*, std::int32_t, String, std::uint16_t) {
    Count.store(Count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

// On loopback only: 127.0.0.1 is also the outgoing interface.
void Configure(TMulticastSocket& s, const char* group, int port, TCounter& counter) {
  s.SetLocalIP("127.0.0.1");
  if (s.LocalAddress() != "127.0.0.1") {
    std::fprintf(stderr,
                 "127.0.0.1 is not an address of this host: this benchmark runs on "
                 "loopback only\n");
    std::exit(1);
  }
  s.SetGroupAddress(group);
  s.SetGroupPort(port);
  s.SetOnRecv(TUDPOnRecv::Bind<&TCounter::DataArrive>(&counter));
}

Result Component(int count, std::size_t size) {
  TCounter counter;
  TMulticastSocket s(nullptr);
  Configure(s, kGroup, kPort, counter);
  s.SetCanWrite(false);
  s.SetSendBufSize(TMulticastSocket::kMaxBufSize);  // the receive length
  s.SetRecvBufSize(kRecvBuf);
  s.SetActived(true);
  if (!s.Actived()) {
    std::fprintf(stderr, "cannot open the component on %s:%d\n", kGroup, kPort);
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long allocationsBefore = gAllocations.load();
  auto start = Clock::now();
  auto pids = StartSenders(count, size);
  WaitSenders(pids);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  WaitQuiet(counter.Count);
  Result r{counter.Count.load(), seconds, gAllocations.load() - allocationsBefore};
  s.SetActived(false);
  return r;
}

Result RawLoop(int count, std::size_t size) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int buf = kRecvBuf;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kPort);
  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = inet_addr(kGroup);
  join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
  timeval wake{0, 100000};  // only so that the loop can end after the run
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);

  std::atomic<long> delivered{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    static char data[65536];
    sockaddr_in from{};
    while (!stop.load(std::memory_order_relaxed)) {
      socklen_t fromLength = sizeof from;
      if (recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) >= 0)
        delivered.store(delivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = Clock::now();
  auto pids = StartSenders(count, size);
  WaitSenders(pids);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  WaitQuiet(delivered);
  stop = true;
  reader.join();
  close(fd);
  return {delivered.load(), seconds};
}

// The median of the rounds' values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Throughput(int count, std::size_t size, int rounds) {
  const double sent = static_cast<double>(count) * kSenders;
  // Rounds alternate which receiver goes first, so that neither gains from the order; the
  // medians over the rounds are printed, since loopback loss swings from run to run.
  std::vector<double> rawRate, rawLoss, compRate, compLoss;
  long allocations = 0;
  auto add = [&](const Result& r, std::vector<double>& rate, std::vector<double>& loss) {
    rate.push_back(r.Delivered / r.Seconds);
    loss.push_back(100.0 * (1.0 - r.Delivered / sent));
  };
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((round + turn) % 2 == 0) {
        add(RawLoop(count, size), rawRate, rawLoss);
      } else {
        Result r = Component(count, size);
        allocations += r.Allocations;
        add(r, compRate, compLoss);
      }
    }
  }
  std::printf(
      "%5zu bytes, median of %d rounds   raw recvfrom: %8.0f/s loss %5.1f%%   component: %8.0f/s "
      "loss %5.1f%%   ratio %.2f   allocations while receiving: %ld\n",
      size, rounds, Median(rawRate), Median(rawLoss), Median(compRate), Median(compLoss),
      Median(compRate) / Median(rawRate), allocations);
}

void StopLatency() {
  TCounter counter;
  TMulticastSocket s(nullptr);
  Configure(s, "239.255.77.2", kPort + 1, counter);
  std::vector<double> micros;
  for (int i = 0; i < 1000; ++i) {
    s.SetActived(true);
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // into its wait
    auto start = Clock::now();
    s.SetActived(false);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("stop latency over 1000 stops: median %.1f us, p99 %.1f us, max %.1f us\n",
              micros[500], micros[990], micros.back());
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void IdleCost() {
  TCounter counter;
  TMulticastSocket s(nullptr);
  Configure(s, "239.255.77.3", kPort + 2, counter);
  s.SetActived(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double used = ProcessCpuSeconds() - before;
  s.SetActived(false);
  std::printf("idle receiver: %.3f ms of processor time over 2 s\n", used * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 200000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("%d senders x %d datagrams, receive buffer %d bytes, group %s:%d on loopback\n",
              kSenders, count, kRecvBuf, kGroup, kPort);
  Throughput(count, 64, rounds);
  Throughput(count / 2, 1400, rounds);
  StopLatency();
  IdleCost();
}
