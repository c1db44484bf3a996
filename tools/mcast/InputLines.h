// Lines of a descriptor (standard input) read while waiting for a stop: Ctrl-C ends the wait
// for a line at once, however long the input stays silent.
#pragma once

#include <functional>
#include <string>

#include "tools/common/StopWait.h"

namespace mcast {

class TInputLines {
 public:
  TInputLines(int fd, tools::TStopWait& stop) : FFd(fd), FStop(stop) {}

  // The next line, without its line feed; a last line without one counts too. False at the end
  // of the input, after a read error, once a stop came, or when `interrupted` (asked after each
  // Wake of the stop) says so.
  bool Next(std::string& line, const std::function<bool()>& interrupted = {});

 private:
  const int FFd;
  tools::TStopWait& FStop;
  std::string FPending;  // read, not yet given out
  bool FEnded = false;
};

}  // namespace mcast
