// mcast ping: round trips to every mcast echo on the group, told per reply, per responder and
// for the whole group.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>

#include "tools/common/Json.h"
#include "tools/mcast/PingTally.h"
#include "tools/mcast/Probe.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

using Clock = std::chrono::steady_clock;
using tools::Json;
// When flooding, a probe that has waited this long no longer holds its place in the window,
// so that a lost reply slows the flood to this pace and never stops it (as ping -f).
constexpr auto kFloodWait = std::chrono::milliseconds(10);

std::int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::duration Milliseconds(double ms) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

std::string Millis(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

// Three decimals, as the text shows them.
double Rounded(double value) {
  return std::round(value * 1000) / 1000;
}

double Percent(long long lost, long long expected) {
  const double p =
      expected > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 100.0;
  return std::round(p * 10) / 10;
}

std::string PercentText(long long lost, long long expected) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", Percent(lost, expected));
  return text;
}

// "min_ms", "median_ms", "p99_ms", "max_ms" added to `j`, null without replies.
void JsonTimes(Json& j, const std::optional<RoundTrips>& t) {
  auto field = [&](const char* name, double RoundTrips::*value) {
    j[name] = t ? Json(Rounded((*t).*value)) : Json(nullptr);
  };
  field("min_ms", &RoundTrips::Min);
  field("median_ms", &RoundTrips::Median);
  field("p99_ms", &RoundTrips::P99);
  field("max_ms", &RoundTrips::Max);
}

std::string TextTimes(const std::optional<RoundTrips>& t) {
  if (!t) return "";
  return ", rtt min/median/p99/max = " + Millis(t->Min) + "/" + Millis(t->Median) + "/" +
         Millis(t->P99) + "/" + Millis(t->Max) + " ms";
}

void PrintJson(const Json& j) {
  std::printf("%s\n", tools::JsonText(j).c_str());
}

class TPinger {
 public:
  TPinger(const PingOptions& o, std::vector<std::string> sources, TStopWait& stop)
      : FOptions(o), FSources(std::move(sources)), FStop(stop) {
    std::random_device random;
    char token[17];
    std::snprintf(token, sizeof token, "%08x%08x", random(), random());
    FToken = token;
  }

  // Set once the handler is watched.
  void Watch(const TReceiveWatch& watch) { FWatch = &watch; }
  bool Going() const { return !FStop.Stopped() && !FWatch->Ended(); }

  // The next probe, counted as sent before it leaves, so that its first reply finds it.
  std::string NextProbe() {
    std::lock_guard lock(FLock);
    const auto now = Clock::now();
    const std::uint64_t seq = FTally.CountProbe();
    if (Flooding()) {
      FOpen.emplace_back(seq, now);
      if (FDots) std::fputc('.', stdout), std::fflush(stdout);
    }
    return ProbeText(FToken, seq, Nanoseconds(now));
  }

  // When flooding: waits until fewer than Window probes await their replies.
  void WaitForRoom() {
    while (Going()) {
      Clock::time_point until;
      {
        std::lock_guard lock(FLock);
        const auto now = Clock::now();
        const std::size_t responders = std::max<std::size_t>(FTally.Responders(), 1);
        std::erase_if(FOpen, [&](const auto& open) {
          return FTally.Answers(open.first) >= responders || now - open.second >= kFloodWait;
        });
        if (FOpen.size() < static_cast<std::size_t>(FOptions.Window)) return;
        until = FOpen.front().second + kFloodWait;
      }
      FStop.WaitUntil(until);
    }
  }

  // Waits `d`, or less when the run stops.
  void Pause(Clock::duration d) {
    FStop.Await(Clock::now() + d, [this] { return !Going(); });
  }

  // Waits until every responder heard from answered every probe and then no reply came for
  // twice the longest round trip (10 ms at least), so that responders still unheard of have
  // the time to answer; or until `limit` passed.
  void WaitReplies(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Going()) {
      auto until = end;
      {
        std::lock_guard lock(FLock);
        const auto now = Clock::now();
        if (now >= end) return;
        if (FTally.Responders() > 0 && FTally.Received() >= FTally.Counted()) {
          const auto quiet = FLastReply + std::max<Clock::duration>(2 * FLongest, kFloodWait);
          if (now >= quiet) return;
          until = std::min(until, quiet);
        }
      }
      FStop.WaitUntil(until);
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
    // A send time outside this run is not one of our probes'.
    if (probe->SentNs < FStartNs || probe->SentNs > Nanoseconds(now)) return;

    const auto rtt = std::chrono::nanoseconds(Nanoseconds(now) - probe->SentNs);
    const double ms = std::chrono::duration<double, std::milli>(rtt).count();
    const std::string identity(reply->Identity);
    const std::string from = HostPort(fromIP, fromPort);
    std::lock_guard lock(FLock);
    const auto counted = FTally.Reply(identity, from, probe->Seq, ms);
    if (!counted) return;
    FLastReply = now;
    FLongest = std::max<Clock::duration>(FLongest, rtt);
    if (counted->First && FDots) std::fputc('\b', stdout);
    if (FOptions.Json) {
      Json j = {{"type", "reply"}, {"seq", probe->Seq},     {"responder", identity},
                {"from", from},    {"rtt_ms", Rounded(ms)}, {"dup", counted->Duplicate}};
      PrintJson(j);
    } else if (!Flooding()) {
      std::printf("%d bytes from %s (%s): seq=%llu time=%s ms%s\n", len, from.c_str(),
                  Shown(identity).c_str(), static_cast<unsigned long long>(probe->Seq),
                  Millis(ms).c_str(), counted->Duplicate ? " (DUP!)" : "");
    }
    std::fflush(stdout);
    FStop.Wake();
  }

  // Prints the summaries; true when any reply came.
  bool Summary(const std::string& where) {
    std::lock_guard lock(FLock);
    if (FDots) std::fputc('\n', stdout);
    if (!FOptions.Json) std::printf("--- %s ping statistics ---\n", where.c_str());
    const long long sent = FTally.Sent();
    for (const auto& r : FTally.ByResponder()) {
      if (FOptions.Json) {
        Json j = {{"type", "responder"},
                  {"responder", r.Identity},
                  {"from", r.From},
                  {"sent", sent},
                  {"received", r.Received},
                  {"duplicates", r.Duplicates},
                  {"first_seq", r.FirstSeq},
                  {"counted", r.Counted},
                  {"loss", Percent(r.Counted - r.Received, r.Counted)}};
        JsonTimes(j, r.Times);
        PrintJson(j);
      } else {
        const std::string from =
            r.FirstSeq > 1 ? " from seq " + std::to_string(r.FirstSeq) + ", its first reply" : "";
        std::printf("%s at %s: %lld sent, %lld received, %s%s%% loss%s%s\n",
                    Shown(r.Identity).c_str(), r.From.c_str(), sent, r.Received,
                    r.Duplicates ? (Counted(r.Duplicates, "duplicate") + ", ").c_str() : "",
                    PercentText(r.Counted - r.Received, r.Counted).c_str(), from.c_str(),
                    TextTimes(r.Times).c_str());
      }
    }
    const auto responders = static_cast<long long>(FTally.Responders());
    const auto expected = FTally.Counted();
    const long long received = FTally.Received(), duplicates = FTally.Duplicates();
    if (FOptions.Json) {
      Json j = {{"type", "group"},
                {"sent", sent},
                {"responders", responders},
                {"received", received},
                {"duplicates", duplicates},
                {"counted", expected},
                {"loss", Percent(expected - received, expected)}};
      if (!FSources.empty()) j["sources"] = FSources;
      JsonTimes(j, FTally.Times());
      PrintJson(j);
    } else {
      std::printf("group: %lld sent, %s, %lld received, %s%s%% loss%s\n", sent,
                  Counted(responders, "responder").c_str(), received,
                  duplicates ? (Counted(duplicates, "duplicate") + ", ").c_str() : "",
                  PercentText(expected - received, expected).c_str(),
                  TextTimes(FTally.Times()).c_str());
    }
    std::fflush(stdout);
    return received > 0;
  }

  bool Flooding() const { return FOptions.IntervalMs == 0; }

 private:
  const PingOptions FOptions;
  const std::vector<std::string> FSources;  // what the group was joined from; none: any
  TStopWait& FStop;
  const TReceiveWatch* FWatch = nullptr;
  // A flood shows a dot per probe and takes it back at its first reply, on a terminal only.
  const bool FDots = FOptions.IntervalMs == 0 && !FOptions.Json && ::isatty(STDOUT_FILENO) == 1;
  const std::int64_t FStartNs = Nanoseconds(Clock::now());
  std::string FToken;
  std::mutex FLock;
  TPingTally FTally;
  Clock::time_point FLastReply;
  Clock::duration FLongest{0};                                    // the longest round trip so far
  std::deque<std::pair<std::uint64_t, Clock::time_point>> FOpen;  // the flood's window
};

}  // namespace

int Ping(const CommonOptions& common, const PingOptions& o, TStopWait& stop) {
  if (o.Count < 1) throw ToolError(kUsage, "--count must be at least 1");
  if (!(o.IntervalMs >= 0 && o.IntervalMs <= 3600000))
    throw ToolError(kUsage, "--interval must be 0 to 3600000 milliseconds (an hour)");
  if (o.Window < 1) throw ToolError(kUsage, "--window must be at least 1");
  // Every responder answers a probe at nearly the same moment: with the component's default
  // 16 KiB buffer a hundred answers overflow it, so ping takes the largest unless told.
  CommonOptions options = common;
  if (!options.RecvBuf) options.RecvBuf = TMulticastSocket::kMaxBufSize;
  auto socket = MakeSocket(options);
  TPinger pinger(o, SourcesOf(*socket), stop);
  TReceiveWatch watch(stop, skylark::TUDPOnRecv::Bind<&TPinger::DataArrive>(&pinger));
  pinger.Watch(watch);
  socket->SetOnRecv(watch.Handler());
  Open(*socket);
  // Standard output carries only JSON objects with --json.
  std::fprintf(
      o.Json ? stderr : stdout, "PING %s%s; loss counted from each responder's first reply\n",
      Describe(*socket).c_str(),
      pinger.Flooding() ? (", flood with a window of " + Counted(o.Window, "probe")).c_str() : "");
  std::fflush(stdout);
  for (long n = 1; n <= o.Count && pinger.Going(); ++n) {
    if (pinger.Flooding()) pinger.WaitForRoom();
    if (!pinger.Going()) break;
    const std::string probe = pinger.NextProbe();
    if (!socket->Send(probe.data(), static_cast<std::int32_t>(probe.size())))
      std::fprintf(stderr, "seq=%ld: the probe was refused%s\n", n, SendRefusal(*socket).c_str());
    if (n < o.Count && !pinger.Flooding()) pinger.Pause(Milliseconds(o.IntervalMs));
  }
  pinger.WaitReplies(Milliseconds(std::max(1000.0, 2 * o.IntervalMs)));
  socket->SetActived(false);
  const std::string stopped = ReceiveStopped(*socket);
  const bool answered = pinger.Summary(HostPort(socket->GroupAddress(), socket->GroupPort()));
  if (!stopped.empty()) throw ToolError(kFailure, stopped);
  return answered ? kOk : kFailure;
}

}  // namespace mcast
