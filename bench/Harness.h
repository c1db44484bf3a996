// What every benchmark of the suite shares: CPU placement, sender processes, clocks and the
// statistics of rounds. Everything here sends through the loopback interface only.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Every receiver of the suite asks for this receive buffer (the component's largest).
inline constexpr int kReceiveBuffer = 63488;

// The receiving process is pinned to one CPU, its senders to others.
struct Placement {
  int Receiver = -1;
  std::vector<int> Senders;  // as many as there are other CPUs allowed (at least one)
};
Placement Place();
void PinCallingThread(int cpu);
void PinProcess(int cpu);

sockaddr_in GroupAddress(const std::string& group, int port);
// A UDP socket whose multicast leaves through 127.0.0.1 (the loopback interface).
int LoopbackSendSocket();
// A UDP socket bound to `bindTo`:`port` (SO_REUSEADDR), joined to `group` on 127.0.0.1,
// with the suite's receive buffer. -1 on failure, with the reason printed.
int JoinedSocket(const std::string& group, int port, in_addr_t bindTo = htonl(INADDR_ANY));

// Sender processes: each sends its share of `targets` (round robin over the list), `count`
// datagrams of `size` bytes as fast as it can, from the CPU it is given.
class Senders {
 public:
  // How each sender sends: a sendto per datagram, UDP_SEGMENT messages of 64 datagrams, or a
  // component's batch Send of 64 datagrams (its first target only).
  // Sendmmsg: 64 datagrams, one message each, per call.
  enum class Way { Sendto, Segmented, ComponentBatch, Sendmmsg };
  // `intervalNs` above 0 paces each sender to one datagram per interval (light load).
  Senders(const std::vector<sockaddr_in>& targets, int senders, long count, std::size_t size,
          const std::vector<int>& cpus, long intervalNs = 0, Way way = Way::Sendto);
  // Waits for all of them; the seconds from the first fork to the last exit.
  double Wait();

 private:
  std::vector<pid_t> FPids;
  Clock::time_point FStart;
};

// Gives the calling thread the priority that the component's receive thread gives itself
// (tpHighest: nice -10 where permitted), so that every receiver of a comparison runs at the
// same one. Each receiving thread of the suite calls it first.
void RaiseLikeTheComponent();

// Sends `count` datagrams of `size` bytes to `to` from socket `fd` as one message of
// `segments` datagrams per call (UDP_SEGMENT): the raw segmenting sender. False when the
// kernel refuses.
bool SendSegmented(int fd, const sockaddr_in& to, long count, std::size_t size, int segments);

// The processor time of this process (all of its threads), in seconds.
double ProcessCpuSeconds();
// Sleeps until `counter` has been still for `quiet`.
void WaitQuiet(const std::atomic<long>& counter,
               std::chrono::milliseconds quiet = std::chrono::milliseconds(150));

// The allocations made by every thread but the main one (counted by the suite's operator
// new): receivers must make none per datagram. Call MarkMainThread first thing in main.
long Allocations();
void MarkMainThread();

struct Spread {
  double Median = 0, Min = 0, Max = 0;
};
Spread Summarise(std::vector<double> values);
// "median (lowest–highest)", each value printed with `format`.
std::string Cell(const Spread& v, const char* format);

}  // namespace bench
