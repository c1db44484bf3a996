// mcast listen against iperf -s: each fed by iperf2's client at the most it sends of 1,400-byte
// datagrams, the receivers on the receiver CPU (they inherit the suite's), the client on a
// sender CPU. Everything goes through the loopback interface (GROUP%lo, -B 127.0.0.1).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Suites.h"

namespace bench {
namespace {

// Both receivers use this group and port in turn; each is reaped before the next one starts, so
// their figures never mix.
constexpr const char* kGroup = "239.255.77.11";
constexpr int kPort = 31622;

// A child process whose standard output and error go to a file of its own.
class TChild {
 public:
  // The file is unlinked as soon as it is open, so only descriptors keep it alive and nothing
  // stays in /tmp. A negative `cpu` leaves the child on the affinity it inherits.
  TChild(const std::vector<std::string>& argv, int cpu) {
    char path[] = "/tmp/skylark-bench-XXXXXX";
    FFd = mkstemp(path);
    unlink(path);
    FPid = fork();
    if (FPid == 0) {
      if (cpu >= 0) PinProcess(cpu);
      dup2(FFd, STDOUT_FILENO);
      dup2(FFd, STDERR_FILENO);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when execvp fails. _exit skips the stdio buffers copied by fork, which exit
      // would flush a second time into the parent's output.
      _exit(127);
    }
  }
  // Covers the paths that leave without Finish, such as the early return after a failed join: the
  // child is killed and reaped there. After Finish, FPid is -1 and only the file is closed.
  ~TChild() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FFd >= 0) close(FFd);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // Sends `signal` (0: none) and waits for the end, at most `limit`; what it printed.
  std::string Finish(int signal, std::chrono::seconds limit) {
    if (signal != 0) kill(FPid, signal);
    const auto deadline = Clock::now() + limit;
    // With WNOHANG, 0 means still running; the child's pid or an error ends the loop.
    while (waitpid(FPid, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(FPid, SIGKILL);
        waitpid(FPid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The pid is reaped and the system may reuse it, so the destructor must not signal it any
    // more.
    FPid = -1;
    std::string text;
    char chunk[4096];
    // The child wrote through the same open file description, so the shared offset stands at the
    // end of its output; without the rewind, read would return nothing.
    lseek(FFd, 0, SEEK_SET);
    for (ssize_t n; (n = read(FFd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    return text;
  }

 private:
  pid_t FPid = -1;
  int FFd = -1;
};

// Whether some socket here is bound to `port` and joined to `group`, within a second or two.
bool Joined(const std::string& group, int port) {
  char member[9], bound[8];
  std::snprintf(member, sizeof member, "%08X", GroupAddress(group, port).sin_addr.s_addr);
  // Port 31622 gives ":7B86 "; the colon and the space tie the match to a whole port field.
  std::snprintf(bound, sizeof bound, ":%04X ", port);
  for (int i = 0; i < 200; ++i) {
    std::stringstream igmp, udp;
    igmp << std::ifstream("/proc/net/igmp").rdbuf();
    udp << std::ifstream("/proc/net/udp").rdbuf();
    if (igmp.str().find(member) != std::string::npos && udp.str().find(bound) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The last match wins, so a final report overrides the interim ones before it; -1 means that
// nothing matched.
long Number(const std::string& text, const std::regex& pattern, int group = 1) {
  long value = -1;
  for (std::sregex_iterator i(text.begin(), text.end(), pattern), end; i != end; ++i)
    value = std::stol((*i)[group]);
  return value;
}

// Found relative to the running binary, not the working directory: /b/bench/x gives
// /b/bench/../tools/mcast/mcast. An empty result fails the caller's access check, and the suite is
// left out.
std::string McastPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/'));
  return path + "/../tools/mcast/mcast";
}

// When iperf is not installed, the exec fails, the output lacks the version text and the answer is
// false.
bool HaveIperf2() {
  TChild v({"iperf", "-v"}, -1);
  return v.Finish(0, std::chrono::seconds(5)).find("iperf version 2") != std::string::npos;
}

}  // namespace

void ListenSuite(const Settings& s, FILE* out) {
  const std::string mcast = McastPath();
  if (access(mcast.c_str(), X_OK) != 0 || !HaveIperf2()) {
    std::fprintf(out, "\nNote: mcast listen against iperf -s left out: %s\n",
                 access(mcast.c_str(), X_OK) != 0 ? "mcast was not built beside the suite"
                                                  : "iperf version 2 is not installed");
    return;
  }
  const std::string port = std::to_string(kPort);
  // Whole seconds, at least one: a Scale of 0.1 gives 0.2, which rounds to 0 and is raised to 1.
  const std::string seconds = std::to_string(std::max(1L, std::lround(2 * s.Scale)));
  const int feeder = s.Cpus.Senders.front();
  // Both as a user would start them; mcast with the largest receive buffer it takes.
  struct Receiver {
    const char* Name;
    std::vector<std::string> Argv;
    std::regex Delivered;  // in what it prints at its end
    bool LostOfTotal;      // iperf prints "lost/total"
  } receivers[] = {
      {"mcast listen --quiet --rcvbuf 63488",
       {mcast, "listen", "-i", "127.0.0.1", "-g", kGroup, "-p", port, "--quiet", "--rcvbuf",
        "63488"},
       std::regex(R"((\d+) datagrams?, \d+ bytes? from)"),
       false},
      {"iperf -s -u",
       {"iperf", "-s", "-u", "-B", std::string(kGroup) + "%lo", "-p", port},
       std::regex(R"((\d+)/\s*(\d+) \()"),
       true},
  };
  const std::regex sentPattern(R"(Sent (\d+) datagrams)");
  std::vector<double> loss[2], rate[2];
  for (int round = 0; round < s.Rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      // The order flips each round (0 then 1, next 1 then 0), so a drift of the machine does not
      // always hit the same receiver.
      const int r = (round + k) % 2;
      TChild receiver(receivers[r].Argv, -1);
      // Datagrams sent before the join would count as lost, so the client starts only once the
      // kernel lists the membership and the port.
      if (!Joined(kGroup, kPort)) {
        std::fprintf(out, "\nNote: %s did not join %s:%d\n", receivers[r].Name, kGroup, kPort);
        return;
      }
      const auto start = Clock::now();
      TChild client({"iperf", "-c", std::string(kGroup) + "%lo", "-B", "127.0.0.1", "-u", "-p",
                     port, "-T", "1", "-t", seconds, "-l", "1400", "-b", "100G"},
                    feeder);
      const std::string fed = client.Finish(0, std::chrono::seconds(30));
      // Taken before the pause below, so the feed rate covers the client's run alone.
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last ones read
      // SIGINT lets the receiver end by itself and print the totals parsed below; SIGKILL would
      // leave none.
      const std::string said = receiver.Finish(SIGINT, std::chrono::seconds(10));
      const long sent = Number(fed, sentPattern);
      long delivered = Number(said, receivers[r].Delivered);
      if (receivers[r].LostOfTotal) {
        const long lost = Number(said, receivers[r].Delivered, 1);
        const long total = Number(said, receivers[r].Delivered, 2);
        // For "5/ 1000 (" this gives 995 delivered; a missing figure stays -1 and is caught by the
        // next check.
        delivered = lost >= 0 && total >= 0 ? total - lost : -1;
      }
      // Also keeps the division below from a zero `sent`. A skipped round adds to neither list, so
      // loss and rate stay paired.
      if (sent <= 0 || delivered < 0) {
        std::fprintf(out, "\nNote: round %d of %s gave no figures (client: %s; receiver: %s)\n",
                     round + 1, receivers[r].Name, fed.substr(0, 200).c_str(),
                     said.substr(0, 200).c_str());
        continue;
      }
      // 1000 sent and 995 delivered give 0.5 percent.
      loss[r].push_back(100.0 * (1.0 - static_cast<double>(delivered) / sent));
      rate[r].push_back(sent / took);
    }
  }
  std::fprintf(out,
               "\nmcast listen against iperf -s: iperf's client (iperf -c GROUP%%lo -u -l 1400 -b "
               "100G -t %s) feeds each, median of %d rounds (lowest–highest)\n\n| receiver | feed "
               "datagrams/s | loss %% |\n|---|---|---|\n",
               seconds.c_str(), s.Rounds);
  for (int r = 0; r < 2; ++r)
    std::fprintf(out, "| %s | %s | %s |\n", receivers[r].Name,
                 Cell(Summarise(rate[r]), "%.0f").c_str(),
                 Cell(Summarise(loss[r]), "%.2f").c_str());
  std::fflush(out);
}

}  // namespace bench
