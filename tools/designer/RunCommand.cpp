// designer run FORM [--count N] [--seconds S] [--json]
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/common/StopWait.h"
#include "tools/common/Text.h"
#include "tools/common/Times.h"
#include "tools/designer/ArrivalJson.h"
#include "tools/designer/Commands.h"
#include "tools/designer/DesignSession.h"

namespace designer {
namespace {

struct RunOptions {
  std::string Form;
  std::string Package;
  // Left unset, Count and Seconds set no limit; with both given, whichever is reached first ends
  // the run.
  std::optional<long> Count;
  std::optional<double> Seconds;
  bool Json = false;
};

std::string Line(const Arrival& a, bool json) {
  if (json) return ArrivalJson(a) + "\n";
  const std::string from = a.FromIP + ":" + std::to_string(a.FromPort);
  // A negative Len marks a datagram that was cut, so the size given is that of the part kept: Len
  // -1 with 1024 bytes in Bytes reads "longer than 1024 bytes".
  const std::string length = a.Len < 0 ? "longer than " + std::to_string(a.Bytes.size()) + " bytes"
                                       : std::to_string(a.Len) + " bytes";
  const bool text = tools::IsPrintableUtf8(a.Bytes);
  return tools::ClockTime(a.Time) + " " + a.Component + " from " + from + ", " + length + ": " +
         (text ? tools::OneLine(a.Bytes) : "hex " + tools::Hex(a.Bytes, true)) + "\n";
}

int Run(const RunOptions& o) {
  // Before any receive thread exists.
  tools::TStopWait stop;

  DesignSession session(o.Package);
  LoadForm(session, o.Form);
  std::mutex lock;
  long count = 0;
  // Reads count, so the caller must hold the lock; without --count it stays false.
  auto reached = [&] { return o.Count && count >= *o.Count; };
  session.Run([&](const Arrival& a) {
    std::lock_guard guard(lock);
    // Datagrams can still arrive between the last one wanted and Stop; dropping them here keeps
    // --count 3 at three lines.
    if (reached()) return;
    const std::string line = Line(a, o.Json);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ++count;
    // The waiting thread looks at its condition again only when woken, so without this a run with
    // no --seconds could wait on after its last datagram.
    if (reached()) stop.Wake();
  });
  // A form that cannot run as it is stored is a failure, not a run that waits for nothing.
  std::string notActivated;
  for (const RunComponent& c : session.RunStatus())
    if (!c.NotActivated.empty())
      notActivated += (notActivated.empty() ? "" : "; ") + c.Name + ": " + c.NotActivated;
  if (!notActivated.empty())
    throw DesignError(o.Form + " cannot run as it is stored: " + notActivated);
  // Goes to stderr, as the closing count does, so that stdout holds nothing but datagram lines,
  // which matters with --json.
  std::fprintf(stderr, "Running %s; Ctrl-C stops.\n", o.Form.c_str());

  using Clock = tools::TStopWait::Clock;
  // The cast turns fractional seconds into the clock's own ticks: 0.5 becomes half a second, not
  // zero.
  const auto end = o.Seconds ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(*o.Seconds))
                             : Clock::time_point::max();
  stop.Await(end, [&] {
    std::lock_guard guard(lock);
    return reached();
  });
  session.Stop();
  // count is read without the lock here, so this must stay after Stop.
  std::fprintf(stderr, "Stopped after %s.\n", tools::Counted(count, "datagram").c_str());
  return 0;
}

}  // namespace

void AddRunCommand(CLI::App& app, Command& chosen) {
  // Shared, because the parser fills the options after this function has returned and the command
  // reads them later still.
  auto o = std::make_shared<RunOptions>();
  auto* cmd = app.add_subcommand(
      "run", "restore the form as an application would and print each datagram that arrives");
  cmd->add_option("FORM", o->Form, "the form file")->required();
  AddPackageOption(cmd, o->Package);
  cmd->add_option("--count", o->Count, "stop after N datagrams")->check(CLI::PositiveNumber);
  cmd->add_option("--seconds", o->Seconds, "stop after S seconds")->check(CLI::PositiveNumber);
  cmd->add_flag("--json", o->Json, "one JSON object per datagram");
  // Parsing only stores the command; main calls it afterwards, so that its errors meet main's
  // handlers for DesignError and not the one for parse errors.
  cmd->callback([o, &chosen] { chosen = [o] { return Run(*o); }; });
}

}  // namespace designer
