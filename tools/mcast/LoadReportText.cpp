#include "tools/mcast/LoadReportText.h"

#include <cmath>
#include <cstdio>

#include "tools/common/Json.h"

namespace mcast {
namespace {

using tools::Json;
constexpr std::string_view kRun = " run ";

double Tenths(double seconds) {
  return std::round(seconds * 10) / 10;
}

Json Object(const char* type, const TLoadReport::TLine& line,
            const std::vector<std::string>& sources) {
  const auto& c = line.Counts;
  const auto run = line.Sender.find(kRun);
  Json j = {{"type", type},
            {"sender", line.Sender.substr(0, run)},
            {"run", run == std::string::npos ? Json(nullptr)
                                             : Json(line.Sender.substr(run + kRun.size()))},
            {"received", c.Received},
            {"expected", c.Expected},
            {"lost", c.Lost},
            {"reordered", c.Reordered},
            {"duplicates", c.Duplicates},
            {"untracked", c.Untracked}};
  if (!sources.empty()) j["sources"] = sources;
  return j;
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string LoadSender(const std::string& address, std::string_view run) {
  return run.empty() ? address : address + std::string(kRun) + std::string(run);
}

double Seconds(std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t - start).count();
}

std::string TLoadReportText::IntervalText(const std::vector<TLoadReport::TLine>& lines, double from,
                                          double to) const {
  std::string text;
  for (const auto& line : lines) {
    if (FJson) {
      Json j = Object("interval", line, FSources);
      j["from_s"] = Tenths(from);
      j["to_s"] = Tenths(to);
      text += tools::JsonText(j) + "\n";
      continue;
    }
    char when[64];
    std::snprintf(when, sizeof when, "%5.1f-%.1f s", from, to);
    text += std::string(when) + "  " + line.Sender + "  " + CountsText(line.Counts) + "\n";
  }
  return text;
}

std::string TLoadReportText::TotalsText(const std::vector<TLoadReport::TLine>& lines,
                                        double seconds) const {
  std::string text;
  for (const auto& line : lines) {
    if (FJson) {
      Json j = Object("total", line, FSources);
      j["seconds"] = Tenths(seconds);
      text += tools::JsonText(j) + "\n";
    } else {
      text += "total  " + line.Sender + "  " + CountsText(line.Counts) + "\n";
    }
  }
  return text;
}

void TLoadReportText::Interval(const std::vector<TLoadReport::TLine>& lines, double from,
                               double to) const {
  Print(IntervalText(lines, from, to));
}

void TLoadReportText::Totals(const std::vector<TLoadReport::TLine>& lines, double seconds) const {
  Print(TotalsText(lines, seconds));
}

}  // namespace mcast
