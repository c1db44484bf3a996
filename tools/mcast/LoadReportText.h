// mcast listen --report: the lines of a TLoadReport, for people or as JSON objects, on
// standard output.
//
//   text  "  1.0-2.0 s  127.0.0.1:6000  1000 received, 0 lost (0.00%), 0 reordered, 0 duplicates"
//         "total  127.0.0.1:6000 run 0a1b2c3d4e5f6071  ..."
//   JSON  {"type":"interval","sender":"127.0.0.1:6000","run":null,"from_s":1.0,"to_s":2.0,
//          "received":1000,"expected":1000,"lost":0,"reordered":0,"duplicates":0,"untracked":0}
//         {"type":"total",...,"seconds":10.0}; "sources" where the group was joined from some
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mcast/LoadReport.h"

namespace mcast {

// The name under which a sender's numbers are counted: its address and port, and the run of a
// load datagram ("127.0.0.1:6000 run 0a1b2c3d4e5f6071").
std::string LoadSender(const std::string& address, std::string_view run);

// Seconds from `start` to `t`.
double Seconds(std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::time_point t);

class TLoadReportText {
 public:
  // `sources`: what the group was joined from; none: any source.
  TLoadReportText(bool json, std::vector<std::string> sources)
      : FJson(json), FSources(std::move(sources)) {}

  void Interval(const std::vector<TLoadReport::TLine>& lines, double from, double to) const;
  void Totals(const std::vector<TLoadReport::TLine>& lines, double seconds) const;

  // The same as text, one line each, for a test to read.
  std::string IntervalText(const std::vector<TLoadReport::TLine>& lines, double from,
                           double to) const;
  std::string TotalsText(const std::vector<TLoadReport::TLine>& lines, double seconds) const;

 private:
  const bool FJson;
  const std::vector<std::string> FSources;
};

}  // namespace mcast
