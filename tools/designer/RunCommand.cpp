// designer run FORM [--count N] [--seconds S] [--json]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "tools/designer/Commands.h"
#include "tools/designer/DesignSession.h"
#include "tools/designer/StopSignals.h"
#include "tools/mcast/Format.h"

namespace designer {
namespace {

struct RunOptions {
  std::string Form;
  std::string Package;
  std::optional<long> Count;
  std::optional<double> Seconds;
  bool Json = false;
};

std::string Line(const Arrival& a, bool json) {
  const std::string from = a.FromIP + ":" + std::to_string(a.FromPort);
  const bool text = mcast::IsPrintableUtf8(a.Bytes);
  if (json)
    return "{\"time\":" + mcast::JsonString(a.Time) +
           ",\"component\":" + mcast::JsonString(a.Component) +
           ",\"from\":" + mcast::JsonString(from) + ",\"len\":" + std::to_string(a.Len) +
           (text ? ",\"text\":" : ",\"hex\":") +
           mcast::JsonString(text ? a.Bytes : mcast::Hex(a.Bytes)) + "}\n";
  const std::string length = a.Len < 0 ? "longer than " + std::to_string(a.Bytes.size()) + " bytes"
                                       : std::to_string(a.Len) + " bytes";
  return a.Time + " " + a.Component + " from " + from + ", " + length + ": " +
         (text ? mcast::OneLine(a.Bytes) : "hex " + mcast::Hex(a.Bytes, true)) + "\n";
}

int Run(const RunOptions& o) {
  // Before any receive thread exists: the stop signals wait for the loop below.
  const sigset_t stops = BlockStopSignals();

  DesignSession session(o.Package);
  LoadForm(session, o.Form);
  std::mutex lock;
  long count = 0;
  session.Run([&](const Arrival& a) {
    std::lock_guard guard(lock);
    if (o.Count && count >= *o.Count) return;
    const std::string line = Line(a, o.Json);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ++count;
  });
  std::fprintf(stderr, "Running %s; Ctrl-C stops.\n", o.Form.c_str());

  const auto start = std::chrono::steady_clock::now();
  const timespec tick{0, 50'000'000};
  for (;;) {
    if (sigtimedwait(&stops, nullptr, &tick) > 0) break;
    std::lock_guard guard(lock);
    if (o.Count && count >= *o.Count) break;
    if (o.Seconds &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(*o.Seconds))
      break;
  }
  session.Stop();
  std::fprintf(stderr, "Stopped after %s.\n", mcast::Counted(count, "datagram").c_str());
  return 0;
}

}  // namespace

void AddRunCommand(CLI::App& app, Command& chosen) {
  auto o = std::make_shared<RunOptions>();
  auto* cmd = app.add_subcommand(
      "run", "restore the form as an application would and print each datagram that arrives");
  cmd->add_option("FORM", o->Form, "the form file")->required();
  AddPackageOption(cmd, o->Package);
  cmd->add_option("--count", o->Count, "stop after N datagrams")->check(CLI::PositiveNumber);
  cmd->add_option("--seconds", o->Seconds, "stop after S seconds")->check(CLI::PositiveNumber);
  cmd->add_flag("--json", o->Json, "one JSON object per datagram");
  cmd->callback([o, &chosen] { chosen = [o] { return Run(*o); }; });
}

}  // namespace designer
