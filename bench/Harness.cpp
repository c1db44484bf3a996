/*
 * Runs the load of a benchmark and measures what it costs the receiving process. Senders are
 * forked processes, so their processor time stays out of ProcessCpuSeconds, and each pins itself
 * to a CPU before it sends in one of four ways. A measurement starts the senders, waits for them,
 * lets the receiver's counter settle with WaitQuiet, and then reduces the figures of its rounds
 * with Summarise and Cell. The replaced operator new shares one counter and a per-thread flag with
 * Allocations and MarkMainThread.
 */
#include "bench/Harness.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <skylark/MulticastSocket.h>
#include <skylark/core/TThread.h>

namespace {
std::atomic<long> gAllocations{0};
// False in each new thread, so a thread is counted unless it calls MarkMainThread itself.
thread_local bool tMainThread = false;
}  // namespace

// Every allocation of the process is counted, so that the suite can show that receiving
// makes none.
void* operator new(std::size_t n) {
  // Relaxed order is enough: only the total matters, and no other data is published through the
  // counter.
  if (!tMainThread) gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for exhausted memory, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Has to release with free, since the operator new above takes its memory from malloc.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace bench {

void MarkMainThread() {
  tMainThread = true;
}

long Allocations() {
  return gAllocations.load(std::memory_order_relaxed);
}

// Takes the highest allowed CPU for the receiver and the others, in descending order, for the
// senders: with 0 to 3 allowed, the receiver gets 3 and the senders 2, 1, 0. It reads the calling
// thread's own mask, so call it before pinning that thread; afterwards it would find a single CPU.
Placement Place() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  Placement p;
  p.Receiver = cpus.back();
  for (auto it = cpus.rbegin() + 1; it != cpus.rend(); ++it) p.Senders.push_back(*it);
  // With one CPU allowed, both sides share it; the list must not be empty, because Senders takes
  // an index modulo its size.
  if (p.Senders.empty()) p.Senders.push_back(p.Receiver);
  return p;
}

void PinCallingThread(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// On Linux, pid 0 here means the calling thread, and threads created later inherit its mask. It
// therefore covers a whole process only when called before other threads start, as in a freshly
// forked sender.
void PinProcess(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

sockaddr_in GroupAddress(const std::string& group, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = inet_addr(group.c_str());
  return to;
}

// Callers need not check the descriptor: on failure this ends the process, which in a sender is
// only that child.
int LoopbackSendSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr lo{htonl(INADDR_LOOPBACK)};
  if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) != 0) {
    std::fprintf(stderr, "no loopback send socket: %s\n", std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

int JoinedSocket(const std::string& group, int port, in_addr_t bindTo) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1, buffer = kReceiveBuffer;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = bindTo;
  ip_mreq join{};
  join.imr_multiaddr.s_addr = inet_addr(group.c_str());
  join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  // The chain stops at the first call that fails, so errno belongs to that call. SO_REUSEADDR has
  // to come before bind, or a second socket on the same port would be refused.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    std::fprintf(stderr, "cannot join %s:%d: %s\n", group.c_str(), port, std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

void RaiseLikeTheComponent() {
  skylark::TThread::SetCurrentPriority(skylark::TThreadPriority::tpHighest);
}

// The kernel cuts each message into datagrams of `size` bytes. With a count of 150 and 64
// segments, the messages carry 64, 64 and 22 datagrams. `size` times `segments` must fit in the
// payload buffer.
bool SendSegmented(int fd, const sockaddr_in& to, long count, std::size_t size, int segments) {
  static char payload[65536];
  const auto segment = static_cast<std::uint16_t>(size);
  // Aligned as a cmsghdr because the header is written in place through CMSG_FIRSTHDR.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof segment)] = {};
  for (long sent = 0; sent < count;) {
    const long n = std::min<long>(segments, count - sent);
    iovec part{payload, size * static_cast<std::size_t>(n)};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    if (sendmsg(fd, &m, 0) < 0) {
      if (errno == ENOBUFS || errno == EAGAIN) continue;  // a full queue: the same again
      std::fprintf(stderr, "UDP_SEGMENT send: %s\n", std::strerror(errno));
      return false;
    }
    sent += n;
  }
  return true;
}

namespace {

// A component on 127.0.0.1 that only sends, handing `count` datagrams of `size` bytes to its
// batch Send 64 at a time.
void ComponentBatchSender(const sockaddr_in& to, long count, std::size_t size) {
  skylark::TMulticastSocket s(nullptr);
  s.SetLocalIP("127.0.0.1");
  s.SetGroupAddress(inet_ntoa(to.sin_addr));
  s.SetGroupPort(ntohs(to.sin_port));
  s.SetCanRead(false);
  s.SetSendBufSize(skylark::TMulticastSocket::kMaxBufSize);
  s.SetActived(true);
  if (!s.Actived()) {
    std::fprintf(stderr, "batch sender: %s\n", s.LastError().c_str());
    return;
  }
  static char payload[65536];
  skylark::TDatagram batch[64];
  // All 64 entries point at the same payload, so a batch needs no copies of it.
  for (auto& d : batch) d = {payload, static_cast<std::int32_t>(size)};
  for (long sent = 0; sent < count;) {
    const auto n = static_cast<std::size_t>(std::min<long>(64, count - sent));
    const std::size_t went = s.Send(std::span<const skylark::TDatagram>(batch, n));
    // A full send queue (ENOBUFS) only slows the sender; anything else ends it.
    if (went == 0 && s.LastErrorCode() != std::errc::no_buffer_space) {
      std::fprintf(stderr, "batch sender: %s\n", s.LastError().c_str());
      return;
    }
    // Send may take only part of a batch; the next turn offers the remainder, and after 0 the same
    // number again.
    sent += static_cast<long>(went);
  }
}

// `count` datagrams of `size` bytes to `to`, 64 messages of one datagram per sendmmsg.
bool SendMmsg(int fd, const sockaddr_in& to, long count, const char* payload, std::size_t size) {
  constexpr unsigned kBatch = 64;
  // One iovec serves all the messages, as the kernel only reads from it.
  iovec part{const_cast<char*>(payload), size};
  mmsghdr messages[kBatch]{};
  for (auto& m : messages) {
    m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &part;
    m.msg_hdr.msg_iovlen = 1;
  }
  for (long sent = 0; sent < count;) {
    const auto n = static_cast<unsigned>(std::min<long>(kBatch, count - sent));
    const int r = sendmmsg(fd, messages, n, 0);
    if (r < 0) {
      if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) continue;
      std::fprintf(stderr, "sendmmsg: %s\n", std::strerror(errno));
      return false;
    }
    // sendmmsg returns how many messages it sent, which can be fewer than `n`; only those are
    // counted.
    sent += r;
  }
  return true;
}

}  // namespace

// `count` is per process, so 8 senders with a count of 1000 attempt 8000 datagrams. The
// constructor returns while the children are still sending; Wait collects them.
Senders::Senders(const std::vector<sockaddr_in>& targets, int senders, long count, std::size_t size,
                 const std::vector<int>& cpus, long intervalNs, Way way)
    : FStart(Clock::now()) {
  FPids.reserve(static_cast<std::size_t>(senders));
  for (int s = 0; s < senders; ++s) {
    pid_t pid = fork();
    if (pid == 0) {
      PinProcess(cpus[static_cast<std::size_t>(s) % cpus.size()]);
      if (way == Way::ComponentBatch) {
        ComponentBatchSender(targets.front(), count, size);
        // _exit leaves the stdio buffers copied from the parent unflushed, so pending output is
        // not written twice.
        _exit(0);
      }
      int fd = LoopbackSendSocket();
      int sndbuf = 1 << 20;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      if (way == Way::Segmented) _exit(SendSegmented(fd, targets.front(), count, size, 64) ? 0 : 1);
      char payload[65536];
      std::memset(payload, 'x', size);
      if (way == Way::Sendmmsg) _exit(SendMmsg(fd, targets.front(), count, payload, size) ? 0 : 1);
      const std::size_t n = targets.size();
      timespec next{};
      clock_gettime(CLOCK_MONOTONIC, &next);
      for (long i = 0; i < count; ++i) {
        if (intervalNs > 0) {
          // Deadlines are absolute and each follows from the last, so the time spent in sendto
          // does not add up to drift. A sender that falls behind sends without sleeping until it
          // has caught up.
          next.tv_nsec += intervalNs;
          while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
          }
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        // Starts each sender at a different target: with 4 targets, sender 1 goes through 1, 2, 3,
        // 0.
        const sockaddr_in& to = targets[(static_cast<std::size_t>(i) + s) % n];
        sendto(fd, payload, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      _exit(0);
    }
    if (pid > 0) FPids.push_back(pid);
  }
}

double Senders::Wait() {
  for (pid_t p : FPids) waitpid(p, nullptr, 0);
  // Forgets the reaped children, so that a second call cannot wait on a pid the system may have
  // reused.
  FPids.clear();
  return std::chrono::duration<double>(Clock::now() - FStart).count();
}

// Adds user and system time; RUSAGE_SELF leaves out child processes.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void WaitQuiet(const std::atomic<long>& counter, std::chrono::milliseconds quiet) {
  // No count is ever -1, so at least one quiet period is slept through.
  long last = -1;
  while (counter.load() != last) {
    last = counter.load();
    std::this_thread::sleep_for(quiet);
  }
}

// Sorts its own copy. The values 3, 1, 2, 10 give a median of 2.5, a minimum of 1 and a maximum of
// 10; an empty list gives zeros.
Spread Summarise(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.Median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.Min = v.front();
  s.Max = v.back();
  return s;
}

std::string Cell(const Spread& v, const char* format) {
  char a[40], b[40], c[40];
  std::snprintf(a, sizeof a, format, v.Median);
  std::snprintf(b, sizeof b, format, v.Min);
  std::snprintf(c, sizeof c, format, v.Max);
  return std::string(a) + " (" + b + "–" + c + ")";
}

}  // namespace bench
