// mcast listen: print every datagram of the group, one line each, or with --quiet only count them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "tools/common/DatagramJson.h"
#include "tools/common/Times.h"
#include "tools/mcast/LoadReport.h"
#include "tools/mcast/LoadReportText.h"
#include "tools/mcast/Sequence.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

using Clock = std::chrono::steady_clock;
// How much of a cut datagram a text line shows.
constexpr std::size_t kPreview = 32;

// The first bytes of a cut datagram as its line shows them: as text where they read as text (a
// character that the preview's end splits is left out), else in hex.
std::string Preview(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, kPreview);
  // A UTF-8 character has at most 4 bytes, so at most 3 of a split one are left over.
  for (std::size_t drop = 0; drop < 4 && drop < head.size(); ++drop)
    if (const auto part = head.substr(0, head.size() - drop); tools::IsPrintableUtf8(part))
      return tools::OneLine(part);
  return "hex " + tools::Hex(head, true);
}

class TListener {
 public:
  TListener(const ListenOptions& o, std::int32_t receiveLength, std::vector<std::string> sources,
            TStopWait& stop)
      : FOptions(o),
        FReceiveLength(receiveLength),
        FStop(stop),
        FReports(o.Json, std::move(sources)) {}

  // On the receive thread.
  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort) {
    std::lock_guard lock(FLock);
    if (FOptions.Count && FCount >= *FOptions.Count) return;
    const auto now = std::chrono::system_clock::now();
    const std::size_t kept = len < 0 ? static_cast<std::size_t>(FReceiveLength) : len;
    std::string_view bytes(static_cast<const char*>(buffer), kept);
    if (!FOptions.Report && !FOptions.Quiet) Print(now, bytes, len, fromIP, fromPort);

    ++FCount;
    FSecondCount++;
    // A cut datagram counts the bytes received of it: how long it was is not known.
    const auto received = static_cast<long>(kept);
    FBytes += received, FSecondBytes += received;
    if (len < 0) ++FCut;
    // Most datagrams come from the sender of the one before.
    if (fromPort != FLastPort || fromIP != FLastIP) {
      FLastIP = fromIP, FLastPort = fromPort;
      FSender = HostPort(fromIP, fromPort);
      FSenders.insert(FSender);
    }
    if (auto n = SequenceNumber(bytes)) FLoad.Add(LoadSender(FSender, RunOf(bytes)), *n);
    if (FOptions.Count && FCount >= *FOptions.Count) FStop.Wake();
  }

  // Waits until the count is reached, the time is up, a stop signal came or the receive thread
  // ended; tells the rate each second with --stats.
  void Run(const TReceiveWatch& watch) {
    const auto start = Clock::now();
    std::optional<Clock::time_point> end;
    if (FOptions.Seconds)
      end = start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(*FOptions.Seconds));
    auto nextStatus = start + std::chrono::seconds(1);
    const auto every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(FOptions.Report.value_or(1)));
    auto nextReport = start + every;
    while (!FStop.Stopped() && !watch.Ended()) {
      const auto now = Clock::now();
      if (end && now >= *end) break;
      std::optional<Clock::time_point> flush;
      {
        std::lock_guard lock(FLock);
        if (FOptions.Count && FCount >= *FOptions.Count) break;
        if (FOptions.Stats && now >= nextStatus) {
          Status();
          nextStatus += std::chrono::seconds(1);
        }
        if (FOptions.Report && now >= nextReport) {
          FReports.Interval(FLoad.Interval(), Seconds(start, nextReport - every),
                            Seconds(start, nextReport));
          nextReport += every;
        }
        if (FUnflushed) flush = FlushDue(now);
      }
      std::optional<Clock::time_point> until = end;
      if (FOptions.Stats) until = until ? std::min(*until, nextStatus) : nextStatus;
      if (FOptions.Report) until = until ? std::min(*until, nextReport) : nextReport;
      if (flush) until = until ? std::min(*until, *flush) : *flush;
      if (until)
        FStop.WaitUntil(*until);
      else
        FStop.Wait();
    }
    FSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lock(FLock);
    std::fflush(stdout);
  }

  void Summary(const std::string& where) {
    std::lock_guard lock(FLock);
    if (FOptions.Stats && FTerminal) std::fputc('\n', stderr);
    std::fprintf(stderr, "%s, %s from %s on %s in %.1f s", Counted(FCount, "datagram").c_str(),
                 Counted(FBytes, "byte").c_str(),
                 Counted(static_cast<long long>(FSenders.size()), "sender").c_str(), where.c_str(),
                 FSeconds);
    if (FCut > 0) std::fprintf(stderr, "; %ld cut (longer than %d bytes)", FCut, FReceiveLength);
    if (!FLoad.Empty())
      std::fprintf(stderr, "; %lld missing by sequence number",
                   static_cast<long long>(FLoad.Sum().Lost));
    std::fputc('\n', stderr);
    if (FOptions.Report) FReports.Totals(FLoad.Totals(), FSeconds);
  }

 private:
  // The datagram's line, into stdout's buffer. Lines go out in bursts rather than one write
  // each: at once after a quiet spell, else at most kFlushEvery later; the main thread flushes
  // what a burst's end leaves behind. Under FLock.
  void Print(std::chrono::system_clock::time_point now, std::string_view bytes, std::int32_t len,
             const String& ip, std::uint16_t port) {
    const std::string line =
        FOptions.Json ? tools::JsonText(tools::DatagramJson({now, ip, port, len, bytes})) + "\n"
                      : TextLine(now, bytes, len, ip, port);
    std::fwrite(line.data(), 1, line.size(), stdout);
    const auto at = Clock::now();
    if (at - FFlushed >= kFlushEvery) {
      std::fflush(stdout);
      FFlushed = at;
      FUnflushed = false;
    } else if (!FUnflushed) {
      FUnflushed = true;
      FStop.Wake();  // once a burst: the main thread flushes its end
    }
  }

  // When the main thread flushes what is left; flushes now (and gives none) when that time has
  // come. Under FLock.
  std::optional<Clock::time_point> FlushDue(Clock::time_point now) {
    if (now - FFlushed < kFlushEvery) return FFlushed + kFlushEvery;
    std::fflush(stdout);
    FFlushed = now;
    FUnflushed = false;
    return std::nullopt;
  }

  std::string TextLine(std::chrono::system_clock::time_point now, std::string_view bytes,
                       std::int32_t len, const String& ip, std::uint16_t port) {
    std::string line = tools::ClockTime(now) + "  " + HostPort(ip, port) + "  ";
    if (len < 0) {
      line += "cut (longer than " + std::to_string(FReceiveLength) + " bytes)  " + Preview(bytes) +
              " ...";
    } else {
      line += std::to_string(len) + "  ";
      line +=
          tools::IsPrintableUtf8(bytes) ? tools::OneLine(bytes) : "hex " + tools::Hex(bytes, true);
    }
    return line + "\n";
  }

  // The rate of the last second on stderr; under FLock.
  void Status() {
    const std::string status = std::to_string(FSecondCount) + " datagrams/s, " +
                               std::to_string(FSecondBytes) + " bytes/s; total " +
                               Counted(FCount, "datagram") + ", " + Counted(FBytes, "byte") + ", " +
                               Counted(static_cast<long long>(FLoad.Sum().Lost), "gap");
    // One line that updates itself on a terminal; a line per second in a file or a pipe.
    if (FTerminal)
      std::fprintf(stderr, "\r%-78s", status.c_str());
    else
      std::fprintf(stderr, "%s\n", status.c_str());
    FSecondCount = FSecondBytes = 0;
  }

  static constexpr auto kFlushEvery = std::chrono::milliseconds(50);

  const ListenOptions FOptions;
  const std::int32_t FReceiveLength;
  const bool FTerminal = ::isatty(STDERR_FILENO) == 1;
  TStopWait& FStop;
  std::mutex FLock;
  long FCount = 0, FBytes = 0, FSecondCount = 0, FSecondBytes = 0, FCut = 0;
  std::set<std::string> FSenders;
  TLoadReport FLoad;
  TLoadReportText FReports;
  String FLastIP, FSender;
  std::uint16_t FLastPort = 0;
  Clock::time_point FFlushed{};
  bool FUnflushed = false;
  double FSeconds = 0;
};

}  // namespace

int Listen(const CommonOptions& common, const ListenOptions& options, TStopWait& stop) {
  if (options.Count && *options.Count < 1) throw ToolError(kUsage, "--count must be at least 1");
  if (options.Seconds && !(*options.Seconds > 0 && std::isfinite(*options.Seconds)))
    throw ToolError(kUsage, "--seconds must be a number above 0");
  if (options.Report && !(*options.Report >= 0.01 && std::isfinite(*options.Report)))
    throw ToolError(kUsage, "--report must be a number of seconds, 0.01 at least");
  // Lines go out in bursts (see TListener::Print): a buffer that takes a burst's lines.
  static char out[1 << 16];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);
  auto socket = MakeSocket(common, true, false);
  TListener listener(options, socket->SendBufSize(), SourcesOf(*socket), stop);
  TReceiveWatch watch(stop, skylark::TUDPOnRecv::Bind<&TListener::DataArrive>(&listener));
  socket->SetOnRecv(watch.Handler());
  Open(*socket);
  std::fprintf(stderr, "listening on %s\n", Describe(*socket).c_str());
  listener.Run(watch);
  socket->SetActived(false);
  const std::string stopped = ReceiveStopped(*socket);
  listener.Summary(Describe(*socket));
  if (!stopped.empty()) throw ToolError(kFailure, stopped);
  return kOk;
}

}  // namespace mcast
