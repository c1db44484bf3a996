// The IPv6 row: TMulticastSocket6 against a raw IPv6 recvmmsg loop, 8 senders of 64-byte
// datagrams. Linux carries no IPv6 multicast over lo, so the row runs in a child process with a
// network namespace of its own, made for it and gone with it, on a veth pair: the senders send
// out of one end, the receivers join on the other.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <skylark/MulticastSocket.h>
#include "bench/Suites.h"

namespace bench {
namespace {

constexpr const char* kGroup = "ff15::77:1";
constexpr int kPort = 31660;
constexpr const char* kReceiverEnd = "skyb6a";  // fd6b::1, where the receivers join
constexpr const char* kSenderEnd = "skyb6b";    // fd6b::2, what the senders send out of
constexpr int kSenderCount = 8;
constexpr std::size_t kSize = 64;

sockaddr_in6 Group6() {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(kPort);
  inet_pton(AF_INET6, kGroup, &to.sin6_addr);
  return to;
}

// The namespace's links: both ends of the pair up with addresses of our own, usable at once.
bool MakeLinks(FILE* out) {
  const std::string a = kReceiverEnd, b = kSenderEnd;
  const std::string make = "ip link set lo up && ip link add " + a + " type veth peer name " + b +
                           " && ip link set " + a + " addrgenmode none && ip link set " + b +
                           " addrgenmode none && ip link set " + a + " up && ip link set " + b +
                           " up && ip addr add fd6b::1/64 dev " + a +
                           " nodad && ip addr add fd6b::2/64 dev " + b + " nodad";
  if (std::system((make + " 2>/dev/null").c_str()) == 0) return true;
  std::fprintf(out, "\nIPv6: left out, the veth pair could not be made (`ip` as root)\n");
  return false;
}

// A blocking recvmmsg loop of 32 slots on a socket bound to [::]:port and joined on the
// receivers' end: what a program that skips every library would write for IPv6.
class RawRecvmmsg6 final : public Receiver {
 public:
  static constexpr unsigned kSlots = 32;
  static constexpr std::size_t kSlotSize = 2048;
  RawRecvmmsg6() {
    FFd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1, buffer = kReceiveBuffer;
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(kPort);
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = Group6().sin6_addr;
    join.ipv6mr_interface = if_nametoindex(kReceiverEnd);
    timeval wake{0, 100000};  // only the stop waits for it
    if (FFd < 0 || setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0 ||
        setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0 ||
        bind(FFd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        setsockopt(FFd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) {
      std::fprintf(stderr, "raw IPv6 receiver: %s\n", std::strerror(errno));
      if (FFd >= 0) close(FFd);
      FFd = -1;
      return;
    }
    FThread = std::thread([this] {
      RaiseLikeTheComponent();
      static thread_local char data[kSlots][kSlotSize];
      sockaddr_in6 from[kSlots];
      iovec parts[kSlots];
      mmsghdr messages[kSlots]{};
      for (unsigned i = 0; i < kSlots; ++i) {
        parts[i] = {data[i], kSlotSize};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
      }
      while (!FStop.load(std::memory_order_relaxed)) {
        for (auto& m : messages) m.msg_hdr.msg_namelen = sizeof(sockaddr_in6);
        const int n = recvmmsg(FFd, messages, kSlots, MSG_WAITFORONE, nullptr);
        if (n > 0) Count(n);
      }
    });
  }
  ~RawRecvmmsg6() override {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FFd >= 0) close(FFd);
  }
  bool Ok() const override { return FFd >= 0; }

 private:
  int FFd = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// TMulticastSocket6 on the receivers' end, with a handler that only counts.
class Component6 final : public Receiver {
 public:
  explicit Component6(bool recvmmsgPath) {
    FSocket.SetLocalIP("fd6b::1");
    FSocket.SetGroupAddress(kGroup);
    FSocket.SetGroupPort(kPort);
    FSocket.SetCanWrite(false);
    FSocket.SetRecvBufSize(kReceiveBuffer);
    FSocket.SetOnRecv(skylark::TUDPOnRecv::Bind<&Component6::DataArrive>(this));
    // The open chooses the receive path; the variable is read then, on this thread.
    if (recvmmsgPath) setenv("SKYLARK_RECEIVE_PATH", "recvmmsg", 1);
    const bool opened = FSocket.Connect();
    if (recvmmsgPath) unsetenv("SKYLARK_RECEIVE_PATH");
    if (!opened) std::fprintf(stderr, "TMulticastSocket6: %s\n", FSocket.LastError().c_str());
  }
  ~Component6() override { FSocket.SetActived(false); }
  bool Ok() const override { return FSocket.Actived(); }

 private:
  void DataArrive(const void*, std::int32_t, const skylark::String&, std::uint16_t) { Count(); }
  skylark::TMulticastSocket6 FSocket{nullptr};
};

// `senders` processes, each sending `each` datagrams of kSize bytes to the group out of the
// senders' end, one sendto a datagram, from a CPU of its own; the seconds from the first fork
// to the last exit.
double Send6(const Settings& s, int senders, long each) {
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int k = 0; k < senders; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      PinProcess(s.Cpus.Senders[static_cast<std::size_t>(k) % s.Cpus.Senders.size()]);
      const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const unsigned index = if_nametoindex(kSenderEnd);
      int hops = 1, sndbuf = 1 << 20;
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      const sockaddr_in6 to = Group6();
      char payload[kSize];
      std::memset(payload, 'x', sizeof payload);
      for (long i = 0; i < each; ++i)
        sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      _exit(0);
    }
    if (pid > 0) pids.push_back(pid);
  }
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Run6 {
  double Rate = 0, Loss = 0, CpuNs = 0;
};

Run6 Measure6(const Settings& s, Receiver& receiver, long total) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // into its wait
  const long each = total / kSenderCount;
  const long before = receiver.Delivered().load();
  const double cpu0 = ProcessCpuSeconds();
  const double seconds = Send6(s, kSenderCount, each);
  WaitQuiet(receiver.Delivered());
  const long delivered = receiver.Delivered().load() - before;
  Run6 r;
  r.CpuNs = delivered > 0 ? (ProcessCpuSeconds() - cpu0) * 1e9 / delivered : 0;
  r.Rate = delivered / seconds;
  r.Loss =
      100.0 * (1.0 - static_cast<double>(delivered) / static_cast<double>(each * kSenderCount));
  return r;
}

// The rounds, in the namespace of the calling process.
void Rounds(const Settings& s, FILE* out) {
  const long total = std::lround(400000 * s.Scale);
  const char* names[] = {"component (TMulticastSocket6)",
                         "component (TMulticastSocket6), recvmmsg path", "raw IPv6 recvmmsg (32)"};
  constexpr std::size_t kRaw = 2, kContenders = 3;
  std::vector<double> rate[kContenders], loss[kContenders], cpu[kContenders], rateTo[kContenders],
      cpuTo[kContenders];
  for (int round = 0; round < s.Rounds; ++round) {
    Run6 runs[kContenders];
    for (std::size_t k = 0; k < kContenders; ++k) {
      // Rotated by the round, reversed every other round, as the other tables are.
      std::size_t i = (k + static_cast<std::size_t>(round)) % kContenders;
      if (round % 2) i = kContenders - 1 - i;
      std::unique_ptr<Receiver> r;
      if (i == kRaw)
        r = std::make_unique<RawRecvmmsg6>();
      else
        r = std::make_unique<Component6>(i == 1);
      if (!r->Ok()) return;
      runs[i] = Measure6(s, *r, total);
    }
    for (std::size_t i = 0; i < kContenders; ++i) {
      rate[i].push_back(runs[i].Rate);
      loss[i].push_back(runs[i].Loss);
      cpu[i].push_back(runs[i].CpuNs);
      if (runs[kRaw].Rate > 0) rateTo[i].push_back(runs[i].Rate / runs[kRaw].Rate);
      if (runs[kRaw].CpuNs > 0) cpuTo[i].push_back(runs[i].CpuNs / runs[kRaw].CpuNs);
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::fprintf(out,
               "\n**IPv6: 64-byte datagrams, %d senders, %ld datagrams per round over a veth pair "
               "in a network namespace of the suite's own, median of %d rounds (lowest–highest); "
               "load average %.1f %.1f %.1f at the end**\n\n| contender | delivered/s | loss %% | "
               "receiver CPU ns/datagram | rate ÷ raw IPv6 recvmmsg | CPU ÷ raw IPv6 recvmmsg "
               "|\n|---|---|---|---|---|---|\n",
               kSenderCount, total, s.Rounds, load[0], load[1], load[2]);
  for (std::size_t i = 0; i < kContenders; ++i)
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s |\n", names[i],
                 Cell(Summarise(rate[i]), "%.0f").c_str(), Cell(Summarise(loss[i]), "%.1f").c_str(),
                 Cell(Summarise(cpu[i]), "%.0f").c_str(),
                 Cell(Summarise(rateTo[i]), "%.2f").c_str(),
                 Cell(Summarise(cpuTo[i]), "%.2f").c_str());
}

}  // namespace

void Ipv6Suite(const Settings& s, FILE* out) {
  std::fflush(out);  // the child writes after what is there
  const pid_t child = fork();
  if (child == 0) {
    // A namespace with no name: it goes when this process does, whatever ends it.
    if (unshare(CLONE_NEWNET) != 0) {
      std::fprintf(out, "\nIPv6: left out, no network namespace of its own (%s)\n",
                   std::strerror(errno));
    } else if (MakeLinks(out)) {
      Rounds(s, out);
    }
    std::fflush(out);
    _exit(0);
  }
  if (child < 0) {
    std::fprintf(out, "\nIPv6: left out, fork: %s\n", std::strerror(errno));
    return;
  }
  waitpid(child, nullptr, 0);
  std::fseek(out, 0, SEEK_END);
}

}  // namespace bench
