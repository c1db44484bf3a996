// mcast echo and mcast ping: an answering peer and the round trips to it.
//
// Every datagram that echo answers goes back to the group as "ECHO " followed by the datagram;
// echo never answers a datagram that begins with "ECHO ", so echoes cannot feed each other.
// Ping sends "PING <token> <n>" and times the matching "ECHO PING <token> <n>".
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kEcho = "ECHO ";

class TEcho {
 public:
  explicit TEcho(TMulticastSocket& socket) : FSocket(socket) {}
  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort) {
    if (len < 0) return;  // cut: nothing whole to answer
    std::string_view bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(len));
    if (bytes.substr(0, kEcho.size()) == kEcho) return;
    std::string reply = std::string(kEcho) + std::string(bytes);
    reply.resize(std::min<std::size_t>(reply.size(), TMulticastSocket::kMaxDatagram));
    bool sent = FSocket.Send(reply.data(), static_cast<std::int32_t>(reply.size()));
    std::fprintf(stderr, "%s %d bytes from %s:%u\n", sent ? "answered" : "could not answer", len,
                 fromIP.c_str(), fromPort);
    ++FAnswered;
  }
  std::atomic<long> FAnswered{0};

 private:
  TMulticastSocket& FSocket;
};

class TPinger {
 public:
  TPinger() {
    std::random_device random;
    char token[17];
    std::snprintf(token, sizeof token, "%08x%08x", random(), random());
    FToken = token;
  }

  std::string Request(long n) {
    std::lock_guard lock(FLock);
    FSentAt[n] = Clock::now();
    return "PING " + FToken + " " + std::to_string(n);
  }

  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort) {
    if (len < 0) return;
    std::string bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(len));
    const std::string prefix = std::string(kEcho) + "PING " + FToken + " ";
    if (bytes.rfind(prefix, 0) != 0) return;  // our own request, or someone else's
    long n = std::strtol(bytes.c_str() + prefix.size(), nullptr, 10);
    std::lock_guard lock(FLock);
    auto it = FSentAt.find(n);
    if (it == FSentAt.end() || FReplies.count(n)) return;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - it->second).count();
    FReplies[n] = ms;
    std::printf("%d bytes from %s:%u: seq=%ld time=%.3f ms\n", len, fromIP.c_str(), fromPort, n,
                ms);
    std::fflush(stdout);
    FArrived.notify_all();
  }

  // Waits until every request has its reply, or `limit` passed.
  void WaitReplies(std::chrono::milliseconds limit) {
    std::unique_lock lock(FLock);
    auto end = Clock::now() + limit;
    while (!gStopRequested && FReplies.size() < FSentAt.size() && Clock::now() < end)
      FArrived.wait_for(lock, std::chrono::milliseconds(50));
  }

  bool Summary(const std::string& where) {
    std::lock_guard lock(FLock);
    std::vector<double> times;
    for (const auto& [n, ms] : FReplies) times.push_back(ms);
    std::sort(times.begin(), times.end());
    const std::size_t sent = FSentAt.size();
    std::printf("--- %s ping statistics ---\n", where.c_str());
    std::printf("%zu sent, %zu received, %.1f%% loss\n", sent, times.size(),
                sent ? 100.0 * static_cast<double>(sent - times.size()) / sent : 0.0);
    if (!times.empty()) {
      // Nearest rank: the smallest time that at least the fraction q of the replies reach.
      auto at = [&](double q) {
        auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(times.size())));
        return times[std::max<std::size_t>(rank, 1) - 1];
      };
      std::printf("rtt min/median/p99/max = %.3f/%.3f/%.3f/%.3f ms\n", times.front(), at(0.5),
                  at(0.99), times.back());
    }
    return !times.empty();
  }

 private:
  std::mutex FLock;
  std::condition_variable FArrived;
  std::string FToken;
  std::map<long, Clock::time_point> FSentAt;
  std::map<long, double> FReplies;
};

void SleepUnlessStopped(std::chrono::milliseconds d) {
  auto end = Clock::now() + d;
  while (!gStopRequested && Clock::now() < end)
    std::this_thread::sleep_for(
        std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(20)));
}

}  // namespace

int Echo(const CommonOptions& common) {
  auto socket = MakeSocket(common);
  TEcho echo(*socket);
  socket->SetOnRecv(skylark::TUDPOnRecv::Bind<&TEcho::DataArrive>(&echo));
  InstallStopSignals();
  Open(*socket);
  std::fprintf(stderr, "answering on %s; Ctrl-C ends\n", Describe(*socket).c_str());
  while (!gStopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  socket->SetActived(false);
  std::fprintf(stderr, "answered %ld datagrams\n", echo.FAnswered.load());
  return kOk;
}

int Ping(const CommonOptions& common, long count, long intervalMs) {
  if (count < 1) throw ToolError(kUsage, "--count must be at least 1");
  if (intervalMs < 0) throw ToolError(kUsage, "--interval must not be negative");
  auto socket = MakeSocket(common);
  TPinger pinger;
  socket->SetOnRecv(skylark::TUDPOnRecv::Bind<&TPinger::DataArrive>(&pinger));
  InstallStopSignals();
  Open(*socket);
  std::printf("PING %s\n", Describe(*socket).c_str());
  for (long n = 1; n <= count && !gStopRequested; ++n) {
    std::string request = pinger.Request(n);
    if (!socket->Send(request.data(), static_cast<std::int32_t>(request.size())))
      std::fprintf(stderr, "seq=%ld: the datagram was refused\n", n);
    if (n < count) SleepUnlessStopped(std::chrono::milliseconds(intervalMs));
  }
  pinger.WaitReplies(std::chrono::milliseconds(std::max(1000L, 2 * intervalMs)));
  socket->SetActived(false);
  return pinger.Summary(socket->GroupAddress() + ":" + std::to_string(socket->GroupPort()))
             ? kOk
             : kFailure;
}

}  // namespace mcast
