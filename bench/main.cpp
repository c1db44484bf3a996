// skylark_bench: the component against raw sockets and the libraries a user would pick
// instead, on loopback multicast. Prints Markdown tables and leaves data files and charts.
//
//   skylark_bench [--rounds N] [--scale F] [--only PARTS] [--out DIR]
//                 [--contenders KEYS] [--senders LIST] [--sizes LIST]
//
// PARTS is a comma-separated list of: throughput, mmsg, coalescing, light, groups, ipv6, send,
// latency, listen, placement (default all but placement). KEYS picks receivers by their data-file
// names (component, componentmmsg, component16k, recvfrom, recvmmsg, gro, uring, libuv, libuvmmsg,
// asio); raw recvmmsg, raw recvfrom
// and raw UDP_GRO, the baselines of the ratios, are always kept. LIST is comma-separated numbers
// (defaults 1,2,4,8 senders and 64,1400 bytes). Run it through `make bench`, which gives it a
// private network namespace of its own.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "bench/Suites.h"

using namespace bench;

namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

// Numbers in [low, high]; exits with a usage error naming the bad one.
std::vector<int> Numbers(const std::string& text, int low, int high, const char* what) {
  std::vector<int> out;
  for (const auto& part : Split(text)) {
    char* end = nullptr;
    long v = std::strtol(part.c_str(), &end, 10);
    if (*end != '\0' || v < low || v > high) {
      std::fprintf(stderr, "skylark_bench: %s '%s' is not a number from %d to %d\n", what,
                   part.c_str(), low, high);
      std::exit(2);
    }
    out.push_back(static_cast<int>(v));
  }
  if (out.empty()) {
    std::fprintf(stderr, "skylark_bench: no %s given\n", what);
    std::exit(2);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  MarkMainThread();
  Settings s;
  s.Dir = "bench-results";
  std::string only = "throughput,mmsg,coalescing,light,groups,ipv6,send,latency,listen";
  std::vector<std::string> picked;
  const char* usage =
      "usage: %s [--rounds N] [--scale F] [--only PARTS] [--out DIR] [--contenders KEYS] "
      "[--senders LIST] [--sizes LIST]\n";
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(usage, argv[0]);
      return 0;
    }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds")
      s.Rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--scale")
      s.Scale = std::atof(argv[i + 1]);
    else if (flag == "--only")
      only = argv[i + 1];
    else if (flag == "--out")
      s.Dir = argv[i + 1];
    else if (flag == "--contenders")
      picked = Split(argv[i + 1]);
    else if (flag == "--senders")
      s.SenderCounts = Numbers(argv[i + 1], 1, 64, "sender count");
    else if (flag == "--sizes")
      s.Sizes = Numbers(argv[i + 1], 0, 65507, "datagram size");
    else {
      std::fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[i]);
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "%s: %s needs a value\n", argv[0], argv[argc - 1]);
    return 2;
  }
  if (s.Scale <= 0) {
    std::fprintf(stderr, "%s: --scale must be above 0\n", argv[0]);
    return 2;
  }
  mkdir(s.Dir.c_str(), 0755);
  const std::string reportPath = s.Dir + "/results.md";
  FILE* out = std::fopen(reportPath.c_str(), "w");
  if (out == nullptr) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], reportPath.c_str(),
                 std::strerror(errno));
    return 1;
  }

  s.Cpus = Place();
  // Every receiving thread starts from the main thread, so they all share its CPU.
  PinProcess(s.Cpus.Receiver);
  std::vector<std::string> notes;
  auto contenders = Contenders(notes);
  if (!picked.empty()) {
    std::vector<Contender> kept;
    for (auto& c : contenders)
      if (c.Key == "recvmmsg" || c.Key == "recvfrom" || c.Key == "gro" ||
          std::find(picked.begin(), picked.end(), c.Key) != picked.end())
        kept.push_back(std::move(c));
    contenders = std::move(kept);
  }

  // Both to the terminal and to the report.
  struct Tee {
    FILE* File;
    void operator()(const char* text) const {
      std::fputs(text, stdout);
      std::fputs(text, File);
    }
  };
  char header[512];
  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  utsname host{};
  uname(&host);
  // Other work on the machine widens every spread: the load at the start says how much.
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::snprintf(header, sizeof header,
                "# skylark_bench, %s\n\nKernel %s, %ld CPUs online, load average %.1f %.1f %.1f "
                "at the start; receiver on CPU %d, senders on %zu other CPUs; every receiver asks "
                "for SO_RCVBUF %d; %d rounds, scale %.2f.\n",
                date, host.release, sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2],
                s.Cpus.Receiver, s.Cpus.Senders.size(), kReceiveBuffer, s.Rounds, s.Scale);
  Tee{out}(header);
  for (const auto& n : notes) Tee{out}(("\nNote: " + n + "\n").c_str());

  // The suites write to a temporary stream each, copied to both places as they finish.
  auto part = [&](const char* name, auto run) {
    if (("," + only + ",").find(std::string(",") + name + ",") == std::string::npos) return;
    FILE* tmp = std::tmpfile();
    run(tmp);
    std::rewind(tmp);
    char line[1024];
    while (std::fgets(line, sizeof line, tmp)) Tee{out}(line);
    std::fclose(tmp);
    std::fflush(stdout);
  };
  part("throughput", [&](FILE* f) {
    ThroughputSuite(s, contenders, f);
    DrawCharts(s, contenders, f);
  });
  part("mmsg", [&](FILE* f) { MmsgSendersSuite(s, contenders, f); });
  part("coalescing", [&](FILE* f) { CoalescingSuite(s, contenders, f); });
  part("light", [&](FILE* f) { LightLoadSuite(s, contenders, f); });
  part("placement", [&](FILE* f) { PlacementSuite(s, contenders, f); });
  part("groups", [&](FILE* f) { GroupsSuite(s, f); });
  part("ipv6", [&](FILE* f) { Ipv6Suite(s, f); });
  part("send", [&](FILE* f) { SendSuite(s, f); });
  part("latency", [&](FILE* f) { LatencySuite(s, f); });
  part("listen", [&](FILE* f) { ListenSuite(s, f); });
  std::fclose(out);
  std::printf("\nReport: %s\n", reportPath.c_str());
  return 0;
}
