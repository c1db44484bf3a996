// mcast ping: round trips to every mcast echo on the group, told per reply, per responder and
// for the whole group.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tools/mcast/Format.h"
#include "tools/mcast/Probe.h"
#include "tools/mcast/RoundTrips.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

using Clock = std::chrono::steady_clock;
// When flooding, a probe that has waited this long no longer holds its place in the window,
// so that a lost reply slows the flood to this pace and never stops it (as ping -f).
constexpr auto kFloodWait = std::chrono::milliseconds(10);

std::int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

std::string Percent(long long lost, long long expected) {
  char text[32];
  std::snprintf(
      text, sizeof text, "%.1f",
      expected > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 100.0);
  return text;
}

// `"min_ms":..,"median_ms":..,"p99_ms":..,"max_ms":..`, null without replies.
std::string JsonTimes(const std::optional<RoundTrips>& t) {
  auto field = [&](const char* name, double RoundTrips::*value) {
    return std::string(",\"") + name + "\":" + (t ? Milliseconds((*t).*value) : "null");
  };
  return field("min_ms", &RoundTrips::Min) + field("median_ms", &RoundTrips::Median) +
         field("p99_ms", &RoundTrips::P99) + field("max_ms", &RoundTrips::Max);
}

std::string TextTimes(const std::optional<RoundTrips>& t) {
  if (!t) return "";
  return ", rtt min/median/p99/max = " + Milliseconds(t->Min) + "/" + Milliseconds(t->Median) +
         "/" + Milliseconds(t->P99) + "/" + Milliseconds(t->Max) + " ms";
}

class TPinger {
 public:
  TPinger(const PingOptions& o, const TMulticastSocket& socket) : FOptions(o), FSocket(socket) {
    std::random_device random;
    char token[17];
    std::snprintf(token, sizeof token, "%08x%08x", random(), random());
    FToken = token;
  }

  // The next probe, counted as sent before it leaves, so that its first reply finds it.
  std::string NextProbe() {
    std::lock_guard lock(FLock);
    const auto now = Clock::now();
    ++FSent;
    FAnswers.push_back(0);
    if (Flooding()) {
      FOpen.emplace_back(FSent, now);
      if (FDots) std::fputc('.', stdout), std::fflush(stdout);
    }
    return ProbeText(FToken, FSent, Nanoseconds(now));
  }

  // When flooding: waits until fewer than Window probes await their replies.
  void WaitForRoom() {
    std::unique_lock lock(FLock);
    while (!gStopRequested && Receiving()) {
      const auto now = Clock::now();
      const std::size_t responders = std::max<std::size_t>(FResponders.size(), 1);
      std::erase_if(FOpen, [&](const auto& open) {
        return FAnswers[open.first - 1] >= responders || now - open.second >= kFloodWait;
      });
      if (FOpen.size() < static_cast<std::size_t>(FOptions.Window)) return;
      FChanged.wait_until(lock, FOpen.front().second + kFloodWait);
    }
  }

  // Waits until every responder heard from answered every probe and then no reply came for
  // twice the longest round trip (10 ms at least), so that responders still unheard of have
  // the time to answer; or until `limit` passed.
  void WaitReplies(std::chrono::milliseconds limit) {
    std::unique_lock lock(FLock);
    const auto end = Clock::now() + limit;
    while (!gStopRequested && Receiving()) {
      const auto now = Clock::now();
      if (now >= end) return;
      auto until = std::min(end, now + std::chrono::milliseconds(50));
      if (!FResponders.empty() && FReceived >= FSent * static_cast<long long>(FResponders.size())) {
        const auto quiet = FLastReply + std::max<Clock::duration>(2 * FLongest, kFloodWait);
        if (now >= quiet) return;
        until = std::min(until, quiet);
      }
      FChanged.wait_until(lock, until);
    }
  }

  // On the receive thread. Everything but a reply to one of our own probes is ignored: our
  // probes coming back, other pingers' probes and the replies to them.
  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort) {
    if (len < 0) return;
    const auto now = Clock::now();
    std::string_view bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(len));
    const auto reply = ParseReply(bytes);
    if (!reply) return;
    const auto probe = ParseProbe(reply->Answered);
    if (!probe || probe->Token != FToken) return;

    std::lock_guard lock(FLock);
    if (probe->Seq < 1 || probe->Seq > static_cast<std::uint64_t>(FSent) ||
        probe->SentNs < FStartNs || probe->SentNs > Nanoseconds(now))
      return;
    const auto rtt = std::chrono::nanoseconds(Nanoseconds(now) - probe->SentNs);
    const double ms = std::chrono::duration<double, std::milli>(rtt).count();
    FLastReply = now;
    FLongest = std::max<Clock::duration>(FLongest, rtt);
    const std::string identity(reply->Identity);
    const std::string from = fromIP + ":" + std::to_string(fromPort);
    auto [it, first] = FResponders.try_emplace(identity);
    TResponder& r = it->second;
    if (first) {
      r.From = from;
      FOrder.push_back(identity);
    }
    if (r.Seen.size() <= probe->Seq) r.Seen.resize(static_cast<std::size_t>(FSent) + 1);
    const bool dup = r.Seen[probe->Seq];
    if (dup) {
      ++r.Duplicates;
    } else {
      r.Seen[probe->Seq] = true;
      r.Times.push_back(ms);
      ++FReceived;
      if (FAnswers[probe->Seq - 1]++ == 0 && FDots) std::fputc('\b', stdout);
    }
    if (FOptions.Json) {
      std::printf(
          "{\"type\":\"reply\",\"seq\":%llu,\"responder\":%s,\"from\":%s,\"rtt_ms\":%s,"
          "\"dup\":%s}\n",
          static_cast<unsigned long long>(probe->Seq), JsonString(identity).c_str(),
          JsonString(from).c_str(), Milliseconds(ms).c_str(), dup ? "true" : "false");
    } else if (!Flooding()) {
      std::printf("%d bytes from %s (%s): seq=%llu time=%s ms%s\n", len, from.c_str(),
                  Shown(identity).c_str(), static_cast<unsigned long long>(probe->Seq),
                  Milliseconds(ms).c_str(), dup ? " (DUP!)" : "");
    }
    std::fflush(stdout);
    FChanged.notify_all();
  }

  // Prints the summaries; true when any reply came.
  bool Summary(const std::string& where) {
    std::lock_guard lock(FLock);
    if (FDots) std::fputc('\n', stdout);
    if (!FOptions.Json) std::printf("--- %s ping statistics ---\n", where.c_str());
    std::vector<double> all;
    long long duplicates = 0;
    for (const auto& identity : FOrder) {
      const TResponder& r = FResponders.at(identity);
      const auto received = static_cast<long long>(r.Times.size());
      const auto times = Summarize(r.Times);
      if (FOptions.Json) {
        std::printf(
            "{\"type\":\"responder\",\"responder\":%s,\"from\":%s,\"sent\":%lld,"
            "\"received\":%lld,\"duplicates\":%lld,\"loss\":%s%s}\n",
            JsonString(identity).c_str(), JsonString(r.From).c_str(), FSent, received, r.Duplicates,
            Percent(FSent - received, FSent).c_str(), JsonTimes(times).c_str());
      } else {
        std::printf("%s at %s: %lld sent, %lld received, %s%s%% loss%s\n", Shown(identity).c_str(),
                    r.From.c_str(), FSent, received,
                    r.Duplicates ? (Counted(r.Duplicates, "duplicate") + ", ").c_str() : "",
                    Percent(FSent - received, FSent).c_str(), TextTimes(times).c_str());
      }
      all.insert(all.end(), r.Times.begin(), r.Times.end());
      duplicates += r.Duplicates;
    }
    const auto responders = static_cast<long long>(FOrder.size());
    const auto expected = FSent * responders;
    const auto times = Summarize(all);
    if (FOptions.Json) {
      std::printf(
          "{\"type\":\"group\",\"sent\":%lld,\"responders\":%lld,\"received\":%lld,"
          "\"duplicates\":%lld,\"loss\":%s%s}\n",
          FSent, responders, FReceived, duplicates, Percent(expected - FReceived, expected).c_str(),
          JsonTimes(times).c_str());
    } else {
      std::printf("group: %lld sent, %s, %lld received, %s%s%% loss%s\n", FSent,
                  Counted(responders, "responder").c_str(), FReceived,
                  duplicates ? (Counted(duplicates, "duplicate") + ", ").c_str() : "",
                  Percent(expected - FReceived, expected).c_str(), TextTimes(times).c_str());
    }
    std::fflush(stdout);
    return FReceived > 0;
  }

  bool Flooding() const { return FOptions.IntervalMs == 0; }
  bool Receiving() const { return ReceiveStopped(FSocket).empty(); }

 private:
  struct TResponder {
    std::string From;           // where its first reply came from
    std::vector<bool> Seen;     // by sequence number
    std::vector<double> Times;  // of its first reply to each probe, in milliseconds
    long long Duplicates = 0;
  };

  const PingOptions FOptions;
  const TMulticastSocket& FSocket;
  // A flood shows a dot per probe and takes it back at its first reply, on a terminal only.
  const bool FDots = FOptions.IntervalMs == 0 && !FOptions.Json && ::isatty(STDOUT_FILENO) == 1;
  const std::int64_t FStartNs = Nanoseconds(Clock::now());
  std::string FToken;
  std::mutex FLock;
  std::condition_variable FChanged;
  long long FSent = 0, FReceived = 0;
  Clock::time_point FLastReply;
  Clock::duration FLongest{0};          // the longest round trip so far
  std::vector<std::uint32_t> FAnswers;  // distinct responders that answered each probe
  std::deque<std::pair<long long, Clock::time_point>> FOpen;  // the flood's window
  std::map<std::string, TResponder> FResponders;
  std::vector<std::string> FOrder;  // identities in the order of their first reply
};

void SleepUnlessStopped(std::chrono::milliseconds d, const TPinger& pinger) {
  auto end = Clock::now() + d;
  while (!gStopRequested && pinger.Receiving() && Clock::now() < end)
    std::this_thread::sleep_for(
        std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(20)));
}

}  // namespace

int Ping(const CommonOptions& common, const PingOptions& o) {
  if (o.Count < 1) throw ToolError(kUsage, "--count must be at least 1");
  if (o.IntervalMs < 0 || o.IntervalMs > 3600000)
    throw ToolError(kUsage, "--interval must be 0 to 3600000 milliseconds (an hour)");
  if (o.Window < 1) throw ToolError(kUsage, "--window must be at least 1");
  // Every responder answers a probe at nearly the same moment: with the component's default
  // 16 KiB buffer a hundred answers overflow it, so ping takes the largest unless told.
  CommonOptions options = common;
  if (!options.RecvBuf) options.RecvBuf = TMulticastSocket::kMaxBufSize;
  auto socket = MakeSocket(options);
  TPinger pinger(o, *socket);
  socket->SetOnRecv(skylark::TUDPOnRecv::Bind<&TPinger::DataArrive>(&pinger));
  InstallStopSignals();
  Open(*socket);
  // Standard output carries only JSON objects with --json.
  std::fprintf(
      o.Json ? stderr : stdout, "PING %s%s\n", Describe(*socket).c_str(),
      pinger.Flooding() ? (", flood with a window of " + Counted(o.Window, "probe")).c_str() : "");
  std::fflush(stdout);
  for (long n = 1; n <= o.Count && !gStopRequested && pinger.Receiving(); ++n) {
    if (pinger.Flooding()) pinger.WaitForRoom();
    const std::string probe = pinger.NextProbe();
    if (!socket->Send(probe.data(), static_cast<std::int32_t>(probe.size())))
      std::fprintf(stderr, "seq=%ld: the probe was refused\n", n);
    if (n < o.Count && !pinger.Flooding())
      SleepUnlessStopped(std::chrono::milliseconds(o.IntervalMs), pinger);
  }
  pinger.WaitReplies(std::chrono::milliseconds(std::max(1000L, 2 * o.IntervalMs)));
  const std::string stopped = ReceiveStopped(*socket);
  socket->SetActived(false);
  const bool answered =
      pinger.Summary(socket->GroupAddress() + ":" + std::to_string(socket->GroupPort()));
  if (!stopped.empty()) throw ToolError(kFailure, stopped);
  return answered ? kOk : kFailure;
}

}  // namespace mcast
