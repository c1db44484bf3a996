// The send path, the round trip through a handler, the stop and the idle receiver.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include <skylark/MulticastSocket.h>
#include "bench/Suites.h"

namespace bench {
namespace {

using skylark::TDatagram;
using skylark::TMulticastSocket;

// A component on 127.0.0.1 only; ends the run when that is not the host's address.
void Loopback(TMulticastSocket& s, const std::string& group, int port) {
  s.SetLocalIP("127.0.0.1");
  if (s.LocalAddress() != "127.0.0.1") {
    std::fprintf(stderr, "127.0.0.1 is not an address of this host: loopback only\n");
    std::exit(1);
  }
  s.SetGroupAddress(group);
  s.SetGroupPort(port);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

void SendSuite(const Settings& s, FILE* out) {
  // Nobody has joined the group: what is measured is the sender's own work.
  const std::string group = "239.255.77.5";
  const int port = 31620;
  const long count = std::lround(400000 * s.Scale);
  // The batch ways send 20 million datagrams a second: at `count`, a round of theirs would last
  // 20 ms, and one preemption would move its figure by several percent.
  const long batched = 10 * count;
  constexpr std::size_t kBatch = 64;
  char payload[64] = {};
  TDatagram batch[kBatch];
  for (auto& d : batch) d = {payload, sizeof payload};
  const sockaddr_in to = GroupAddress(group, port);
  // The sends run on a sender CPU; the socket is the same kind for the raw ways.
  PinCallingThread(s.Cpus.Senders.front());

  TMulticastSocket component(nullptr);
  Loopback(component, group, port);
  component.SetCanRead(false);
  component.SetActived(true);
  // The same with the largest send buffer, nearer the raw socket's default (212,992 bytes).
  TMulticastSocket wide(nullptr);
  Loopback(wide, group, port);
  wide.SetCanRead(false);
  wide.SetSendBufSize(TMulticastSocket::kMaxBufSize);
  wide.SetActived(true);
  const int raw = LoopbackSendSocket();
  mmsghdr messages[kBatch]{};
  iovec part{payload, sizeof payload};
  for (auto& m : messages) {
    m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &part;
    m.msg_hdr.msg_iovlen = 1;
  }
  // Each way with the way its ratio is taken against.
  struct Way {
    const char* Name;
    long Count;  // datagrams a round
    std::function<void()> Run;
    int Baseline;  // index of the raw way it is compared with, -1 for none
  };
  const Way ways[] = {
      {"Send", count,
       [&] {
         for (long i = 0; i < count; ++i) component.Send(payload, sizeof payload);
       },
       3},
      {"batch Send (64)", batched,
       [&] {
         for (long i = 0; i < batched; i += kBatch) component.Send(batch);
       },
       5},
      {"batch Send (64), SendBufSize 63488", batched,
       [&] {
         for (long i = 0; i < batched; i += kBatch) wide.Send(batch);
       },
       5},
      {"raw sendto", count,
       [&] {
         for (long i = 0; i < count; ++i)
           sendto(raw, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
       },
       -1},
      {"raw sendmmsg (64)", count,
       [&] {
         for (long i = 0; i < count; i += kBatch) sendmmsg(raw, messages, kBatch, 0);
       },
       -1},
      {"raw UDP_SEGMENT (64)", batched,
       [&] { SendSegmented(raw, to, batched, sizeof payload, kBatch); }, 4},
  };
  constexpr std::size_t n = std::size(ways);
  std::vector<double> rate[n], ratio[n];
  for (int round = 0; round < s.Rounds; ++round) {
    double r[n];
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = round % 2 ? n - 1 - k : k;
      auto start = Clock::now();
      ways[i].Run();
      r[i] = static_cast<double>(ways[i].Count) /
             std::chrono::duration<double>(Clock::now() - start).count();
      rate[i].push_back(r[i]);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (ways[i].Baseline >= 0) ratio[i].push_back(r[i] / r[ways[i].Baseline]);
  }
  close(raw);
  component.SetActived(false);
  wide.SetActived(false);
  PinCallingThread(s.Cpus.Receiver);
  std::fprintf(out,
               "\nSend path: 64-byte datagrams to a group nobody joined, %ld a round (the ways "
               "of batches and segments %ld), median of %d rounds (lowest–highest)\n\n| way | "
               "datagrams/s | ratio | to |\n|---|---|---|---|\n",
               count, batched, s.Rounds);
  for (std::size_t i = 0; i < n; ++i)
    std::fprintf(out, "| %s | %s | %s | %s |\n", ways[i].Name,
                 Cell(Summarise(rate[i]), "%.0f").c_str(),
                 ways[i].Baseline >= 0 ? Cell(Summarise(ratio[i]), "%.2f").c_str() : "",
                 ways[i].Baseline >= 0 ? ways[ways[i].Baseline].Name : "");
  std::fflush(out);
}

namespace {

struct TEcho {
  // Must be set before the component is opened, since DataArrive answers through it.
  TMulticastSocket* Socket = nullptr;
  void DataArrive(const void* buffer, std::int32_t len, const skylark::String&, std::uint16_t) {
    // Answer pings only: the answers come back to this socket too.
    if (len > 0 && static_cast<const char*>(buffer)[0] == 'p') {
      char answer[16];
      // Copies at most 16 bytes. A ping has 8, so its sequence number goes back unchanged and only
      // the first byte differs.
      std::memcpy(answer, buffer, std::min<std::size_t>(len, sizeof answer));
      answer[0] = 'q';
      Socket->Send(answer, std::min<std::int32_t>(len, sizeof answer));
    }
  }
};

// A raw echo: blocking reads, answers with sendto.
class RawEcho {
 public:
  RawEcho(const std::string& group, int port)
      : FFd(JoinedSocket(group, port)), FTo(GroupAddress(group, port)) {
    // Joining on loopback covers receiving only; the answers need this option to leave through
    // loopback too.
    in_addr lo{htonl(INADDR_LOOPBACK)};
    setsockopt(FFd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    // 100 ms: recv then gives up and the loop looks at FStop again. An idle echo can therefore
    // hold up its destructor for about that long.
    timeval wake{0, 100000};
    setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    FThread = std::thread([this] {
      RaiseLikeTheComponent();
      char data[2048];
      while (!FStop.load()) {
        ssize_t n = recv(FFd, data, sizeof data, 0);
        // The echo is a member of the group it answers to, so its own answers may arrive here;
        // they start with 'q' and are dropped, or it would answer itself without end.
        if (n > 0 && data[0] == 'p') {
          data[0] = 'q';
          sendto(FFd, data, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&FTo),
                 sizeof FTo);
        }
      }
    });
  }
  ~RawEcho() {
    FStop = true;
    // The join comes before the close, so the descriptor is not closed while the thread may still
    // be in recv.
    FThread.join();
    close(FFd);
  }

 private:
  int FFd;
  sockaddr_in FTo;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Round trips from a pinger on a sender CPU: microseconds per ping.
std::vector<double> Pings(const Settings& s, const std::string& group, int port, int count) {
  // Moves this thread alone. The echo must already be running: its thread was started earlier and
  // keeps the CPU it has.
  PinCallingThread(s.Cpus.Senders.front());
  int fd = JoinedSocket(group, port);
  in_addr lo{htonl(INADDR_LOOPBACK)};
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  const sockaddr_in to = GroupAddress(group, port);
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    // Byte 0 is the kind, bytes 1 to 4 hold the sequence number and the rest stays zero.
    char ping[8] = {'p'};
    std::memcpy(ping + 1, &i, sizeof i);
    auto start = Clock::now();
    sendto(fd, ping, sizeof ping, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The pinger has joined the group as well, so it can receive its own ping, and a late answer
    // to an earlier one. The loop reads past these until a 'q' with this ping's number arrives; 5
    // bytes are the least that hold kind and number.
    for (;;) {
      pollfd w{fd, POLLIN, 0};
      if (poll(&w, 1, 1000) != 1) break;  // a lost ping: counted as one second
      char got[16];
      ssize_t n = recv(fd, got, sizeof got, 0);
      int seq = -1;
      if (n >= 5) std::memcpy(&seq, got + 1, sizeof seq);
      if (n >= 5 && got[0] == 'q' && seq == i) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fd);
  PinCallingThread(s.Cpus.Receiver);
  return micros;
}

// A raw receive thread that waits in poll on its sockets and an eventfd: the wake-up that the
// stop target is measured against. What else the timed part does:
enum class RawStop {
  Wake,            // the wake-up and the join alone
  LeaveAndClose,   // then leaves the group and closes the socket
  LeaveAndClose2,  // with a second socket on 127.0.0.1 and the port in the wait: leaves and
                   // closes both, the calls that the component's close cannot do without
};

// Builds a fresh receiver for each call. Opening the sockets and starting the thread stay outside
// the timed part, which runs from setting `stop` to the join or, in the other two modes, to the
// last close.
double RawStopMicros(const std::string& group, int port, RawStop what) {
  int fd = JoinedSocket(group, port);
  // -1 stands for no second socket, both in the poll below and at the close.
  int second = -1;
  if (what == RawStop::LeaveAndClose2) {
    second = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `fd` already holds this port on the wildcard address, so without SO_REUSEADDR the bind would
    // fail with the address in use.
    if (second < 0 || setsockopt(second, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(second, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      std::fprintf(stderr, "no second socket on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
      std::exit(1);
    }
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    RaiseLikeTheComponent();
    // poll passes over an entry whose descriptor is negative: no second socket, no third entry.
    pollfd w[3] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}, {second, POLLIN, 0}};
    while (!stop.load()) poll(w, 3, -1);
  });
  // Gives the thread time to reach poll, so that the wake-up of a sleeping thread is what gets
  // timed.
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  auto start = Clock::now();
  // The flag is set before the wake-up, so the thread finds it when poll returns. Nobody reads the
  // eventfd, so it stays readable, and a thread that had not yet reached poll does not get stuck
  // there either. The poll has no time-out, so this write is what ends the wait when no datagrams
  // come.
  stop = true;
  eventfd_write(wake, 1);
  t.join();
  if (what != RawStop::Wake) {
    ip_mreq leave{};
    // Group and interface must name the membership that JoinedSocket made, which is on 127.0.0.1.
    leave.imr_multiaddr.s_addr = GroupAddress(group, port).sin_addr.s_addr;
    leave.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof leave);
    close(fd);
    if (second >= 0) close(second);
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  close(wake);
  // The other modes have closed `fd` within the timed part; here it is closed after the clock has
  // stopped.
  if (what == RawStop::Wake) close(fd);
  return us;
}

}  // namespace

void LatencySuite(const Settings& s, FILE* out) {
  const std::string group = "239.255.77.6";
  const int port = 31630;
  const int pings = static_cast<int>(std::lround(2000 * s.Scale));
  std::vector<double> handler, raw;
  for (int round = 0; round < s.Rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((round + turn) % 2 == 0) {
        TEcho echo;
        TMulticastSocket socket(nullptr);
        Loopback(socket, group, port);
        socket.SetRecvBufSize(kReceiveBuffer);
        echo.Socket = &socket;
        socket.SetOnRecv(skylark::TUDPOnRecv::Bind<&TEcho::DataArrive>(&echo));
        socket.SetActived(true);
        auto m = Pings(s, group, port, pings / s.Rounds);
        handler.insert(handler.end(), m.begin(), m.end());
      } else {
        RawEcho echo(group, port);
        auto m = Pings(s, group, port, pings / s.Rounds);
        raw.insert(raw.end(), m.begin(), m.end());
      }
    }
  }
  std::fprintf(out,
               "\nRound trip: a ping from a sender CPU, answered on the receiver CPU; %zu pings "
               "each over %d rounds\n\n| answered by | p50 µs | p99 µs |\n|---|---|---|\n"
               "| component handler calling Send | %.1f | %.1f |\n| raw recv + sendto | %.1f | "
               "%.1f |\n",
               handler.size(), s.Rounds, Percentile(handler, 0.5), Percentile(handler, 0.99),
               Percentile(raw, 0.5), Percentile(raw, 0.99));

  // Stops: 200 per round each, the component on each receive path and the raw ones, in an
  // order rotated by the round.
  struct TNothing {
    void DataArrive(const void*, std::int32_t, const skylark::String&, std::uint16_t) {}
  } nothing;
  // The component's stops on the path that its opens choose, and on the recvmmsg path.
  std::vector<double> comp, compMmsg, rawStop, rawClose, rawClose2;
  auto componentStops = [&](bool recvmmsgPath, std::vector<double>& into) {
    TMulticastSocket socket(nullptr);
    Loopback(socket, group, port + 1);
    socket.SetOnRecv(skylark::TUDPOnRecv::Bind<&TNothing::DataArrive>(&nothing));
    // Each open chooses its path; the variable is read then, on this thread.
    if (recvmmsgPath) setenv("SKYLARK_RECEIVE_PATH", "recvmmsg", 1);
    for (int i = 0; i < 200; ++i) {
      socket.SetActived(true);
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // into its wait
      auto start = Clock::now();
      socket.SetActived(false);
      into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (recvmmsgPath) unsetenv("SKYLARK_RECEIVE_PATH");
  };
  for (int round = 0; round < s.Rounds; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0:
          componentStops(false, comp);
          break;
        case 1:
          componentStops(true, compMmsg);
          break;
        default:
          for (int i = 0; i < 200; ++i) {
            rawStop.push_back(RawStopMicros(group, port + 1, RawStop::Wake));
            rawClose.push_back(RawStopMicros(group, port + 1, RawStop::LeaveAndClose));
            rawClose2.push_back(RawStopMicros(group, port + 1, RawStop::LeaveAndClose2));
          }
      }
    }
  }
  auto row = [&](const char* name, const std::vector<double>& v) {
    std::fprintf(out, "| %s | %.1f | %.1f | %.1f |\n", name, Percentile(v, 0.5),
                 Percentile(v, 0.99), Percentile(v, 1.0));
  };
  std::fprintf(out,
               "\nStop of a waiting receiver, %zu stops each\n\n| stop | p50 µs | p99 µs | max µs "
               "|\n|---|---|---|---|\n",
               comp.size());
  row("component (Actived := false: stop, join, leave, close), the path its opens choose", comp);
  row("component, recvmmsg path", compMmsg);
  row("raw eventfd wake and join", rawStop);
  row("raw wake, join, leave and close", rawClose);
  row("raw wake, join, leave and close of two sockets", rawClose2);
  // The second ratio is what the component's own design adds, beyond the calls that any close
  // of two sockets and a leave makes.
  for (auto [name, v] :
       {std::pair{"the path its opens choose", &comp}, std::pair{"the recvmmsg path", &compMmsg}}) {
    std::fprintf(out, "\nStop p50 on %s, component ÷ raw eventfd wake and join: %.2f\n", name,
                 Percentile(*v, 0.5) / Percentile(rawStop, 0.5));
    std::fprintf(out,
                 "Stop p50 on %s, component ÷ raw wake, join, leave and close of two sockets: "
                 "%.2f\n",
                 name, Percentile(*v, 0.5) / Percentile(rawClose2, 0.5));
  }

  TMulticastSocket idle(nullptr);
  Loopback(idle, group, port + 2);
  idle.SetOnRecv(skylark::TUDPOnRecv::Bind<&TNothing::DataArrive>(&nothing));
  idle.SetActived(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double used = ProcessCpuSeconds() - before;
  idle.SetActived(false);
  std::fprintf(out, "\nIdle: an open component with a handler used %.3f ms of CPU over 2 s\n",
               used * 1000);
  std::fflush(out);
}

}  // namespace bench
