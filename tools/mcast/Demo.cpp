// mcast demo: two components in one process exchange datagrams on the default group: on
// loopback for IPv4, on the first interface that carries IPv6 multicast with -6.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>

#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

using Clock = std::chrono::steady_clock;
// Both the number of hellos sent and the number of distinct answers that makes the demo succeed.
constexpr int kDatagrams = 5;

// Prints what arrives and answers it.
class TAnswerer {
 public:
  explicit TAnswerer(TGroupSocket& socket) : FSocket(socket) {}
  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort) {
    std::string text(static_cast<const char*>(buffer), len < 0 ? 0 : static_cast<std::size_t>(len));
    if (text.rfind("hello ", 0) != 0) return;  // replies and strangers are not ours to answer
    std::printf("  receiver: \"%s\" from %s\n", text.c_str(), HostPort(fromIP, fromPort).c_str());
    std::fflush(stdout);
    std::string reply = "reply to " + text;
    if (!FSocket.Send(reply.data(), static_cast<std::int32_t>(reply.size())))
      std::printf("  receiver: the reply was refused%s\n", SendRefusal(FSocket).c_str());
  }

 private:
  TGroupSocket& FSocket;
};

// Times the answers to its datagrams.
class TAsker {
 public:
  explicit TAsker(TStopWait& stop) : FStop(stop) {}
  void Sent(int n) {
    std::lock_guard lock(FLock);
    FSentAt[n] = Clock::now();
  }
  void DataArrive(const void* buffer, std::int32_t len, String, std::uint16_t) {
    std::string text(static_cast<const char*>(buffer), len < 0 ? 0 : static_cast<std::size_t>(len));
    if (text.rfind("reply to hello ", 0) != 0) return;
    // 15 is the length of "reply to hello ", so "reply to hello 3" gives 3. Text without a number
    // gives 0, which is never a key because Demo counts from 1.
    int n = std::atoi(text.c_str() + 15);
    std::lock_guard lock(FLock);
    auto it = FSentAt.find(n);
    // Unknown numbers and repeated answers are dropped. The first time stands, and the size of
    // FAnswered counts distinct hellos.
    if (it == FSentAt.end() || FAnswered.count(n)) return;
    double us = std::chrono::duration<double, std::micro>(Clock::now() - it->second).count();
    FAnswered[n] = us;
    std::printf("  sender:   answer to hello %d after %.0f us round trip\n", n, us);
    std::fflush(stdout);
    // Ends the final wait in Demo early once the last answer is in.
    if (FAnswered.size() == kDatagrams) FStop.Wake();
  }
  int Answered() {
    std::lock_guard lock(FLock);
    return static_cast<int>(FAnswered.size());
  }

 private:
  TStopWait& FStop;
  // Guards both maps, which Demo's thread and the receive handler share.
  std::mutex FLock;
  std::map<int, Clock::time_point> FSentAt;
  std::map<int, double> FAnswered;
};

// Where the IPv6 demo goes without -i: Linux carries no IPv6 multicast over lo, so the
// component's own default, the first address on an interface that carries it; said first, since
// its datagrams go out there.
void SayWhereIPv6Goes(const TGroupSocket& socket) {
  const String address = socket.LocalAddress();
  for (const auto& a : HostAddressesOf(true))
    if (a.Address == address && a.Multicast) {
      std::printf(
          "IPv6 multicast does not go over lo; using %s on %s, the first IPv6 address on "
          "an interface that carries multicast (-i chooses another)\n",
          address.c_str(), Shown(a.Interface).c_str());
      return;
    }
}

}  // namespace

int Demo(const CommonOptions& given, TStopWait& stop) {
  CommonOptions common = given;
  // IPv6 takes its component's default, and its open says why where no interface carries
  // IPv6 multicast.
  if (!common.Interface && !UsesIPv6(common)) {
    skylark::TStringList hosts;
    skylark::TMulticastSocket::LocalIPs(hosts);
    bool loopback = false;
    for (const auto& a : hosts.Items()) loopback |= a == "127.0.0.1";
    if (loopback) {
      common.Interface = "127.0.0.1";
    } else if (hosts.Count() > 0) {
      common.Interface = hosts[0];
      std::printf("127.0.0.1 is not one of this host's addresses; using %s, its first\n",
                  hosts[0].c_str());
    }
  }
  auto receiver = MakeSocket(common);
  auto sender = MakeSocket(common);
  if (receiver->IPv6() && !common.Interface) SayWhereIPv6Goes(*receiver);
  TAnswerer answerer(*receiver);
  TAsker asker(stop);
  TReceiveWatch receiving(stop, skylark::TUDPOnRecv::Bind<&TAnswerer::DataArrive>(&answerer));
  TReceiveWatch asking(stop, skylark::TUDPOnRecv::Bind<&TAsker::DataArrive>(&asker));
  receiver->SetOnRecv(receiving.Handler());
  sender->SetOnRecv(asking.Handler());
  const std::function<bool()> ended = [&] {
    return stop.Stopped() || receiving.Ended() || asking.Ended();
  };
  Open(*receiver);
  Open(*sender);
  std::printf("demo: two components on %s\n", Describe(*sender).c_str());
  for (int n = 1; n <= kDatagrams && !ended(); ++n) {
    std::string text = "hello " + std::to_string(n);
    asker.Sent(n);
    if (!sender->Send(text.data(), static_cast<std::int32_t>(text.size())))
      std::printf("  sender:   \"%s\" was refused%s\n", text.c_str(), SendRefusal(*sender).c_str());
    stop.Await(Clock::now() + std::chrono::milliseconds(20), ended);
  }
  stop.Await(Clock::now() + std::chrono::seconds(3),
             [&] { return ended() || asker.Answered() == kDatagrams; });
  const int answered = asker.Answered();
  sender->SetActived(false);
  receiver->SetActived(false);
  std::string stopped;
  for (const auto* s : {receiver.get(), sender.get()})
    if (stopped.empty()) stopped = ReceiveStopped(*s);
  if (answered == kDatagrams) {
    std::printf("verdict: all %d datagrams arrived and were answered: multicast on %s works\n",
                kDatagrams, Describe(*sender).c_str());
    return kOk;
  }
  std::printf("verdict: only %d of %d datagrams made the round trip on %s%s\n", answered,
              kDatagrams, Describe(*sender).c_str(),
              stopped.empty() ? "" : ("; " + stopped).c_str());
  return kFailure;
}

}  // namespace mcast
