// The suite's parts. Each prints a Markdown table to `out` and may leave data files for the
// charts in `dir`.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bench/Harness.h"
#include "bench/Receivers.h"

namespace bench {

struct Settings {
  int Rounds = 5;
  double Scale = 1.0;  // multiplies every datagram count
  std::string Dir;     // where data files, charts and the report go
  Placement Cpus;
  std::vector<int> SenderCounts{1, 2, 4, 8};
  std::vector<int> Sizes{64, 1400};
};

// Rate, loss, receiver CPU per datagram and ratios to raw recvmmsg and raw recvfrom, for each
// sender count and size (1, 2, 4 and 8 senders at 64 and 1,400 bytes unless asked otherwise);
// writes rate-SIZE.dat and cpu-SIZE.dat.
void ThroughputSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out);
// 8 senders of sendmmsg, 64 datagrams of 64 bytes a call: the receiver, not the senders, is
// the limit. The components, raw recvmmsg, raw io_uring and libuv with recvmmsg.
void MmsgSendersSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out);
// `mcast listen --quiet` against `iperf -s`, each fed by iperf2's client at its maximum rate of
// 1,400-byte datagrams; false (with a note) where iperf 2 or mcast is missing.
void ListenSuite(const Settings& s, FILE* out);
// Segmenting senders (the component's batch Send, raw UDP_SEGMENT), 64 × 64 B per call, to
// the component, raw UDP_GRO and raw recvmmsg without coalescing, for each sender count.
void CoalescingSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out);
// 60,000-byte datagrams from 4 senders into raw recvmmsg slots placed at different offsets
// within their pages, against raw recvfrom and the component.
void PlacementSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out);
// One paced sender: CPU per datagram when every datagram arrives alone.
void LightLoadSuite(const Settings& s, const std::vector<Contender>& contenders, FILE* out);
// 1, 4, 16 and 64 components on their own groups, on one port and on separate ports, against as
// many raw receivers bound to their groups.
void GroupsSuite(const Settings& s, FILE* out);
// TMulticastSocket6 on both receive paths against raw IPv6 recvmmsg, 8 senders × 64 B, over a
// veth pair in a network namespace of the suite's own (a note where none can be made).
void Ipv6Suite(const Settings& s, FILE* out);
// Send, batch Send, raw sendto, raw sendmmsg, raw UDP_SEGMENT.
void SendSuite(const Settings& s, FILE* out);
// A handler that answers against a raw echo; stop latency against a raw eventfd wake and
// join; idle CPU of an open component.
void LatencySuite(const Settings& s, FILE* out);

// Draws the charts from the data files with gnuplot; false (with a note) when it is missing.
bool DrawCharts(const Settings& s, const std::vector<Contender>& contenders, FILE* out);

}  // namespace bench
