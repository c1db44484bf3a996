/*
 * Splits a descriptor's bytes into lines, one per call, keeping what a read brought beyond the
 * first line feed for later calls. Buffered lines go out before the descriptor is waited on, and a
 * stop wins over both.
 */
#include "tools/mcast/InputLines.h"

#include <unistd.h>

#include <cerrno>

namespace mcast {

bool TInputLines::Next(std::string& line, const std::function<bool()>& interrupted) {
  for (;;) {
    if (FStop.Stopped()) return false;
    if (const auto feed = FPending.find('\n'); feed != std::string::npos) {
      line.assign(FPending, 0, feed);
      FPending.erase(0, feed + 1);
      return true;
    }
    if (FEnded) {
      if (FPending.empty()) return false;
      line = std::move(FPending);
      FPending.clear();
      return true;
    }
    switch (FStop.WaitReadable(FFd)) {
      case tools::TStopWait::TWoken::Stop:
        return false;
      case tools::TStopWait::TWoken::Wake:
        if (interrupted && interrupted()) return false;
        continue;
      default:
        break;
    }
    char chunk[4096];
    const ssize_t n = ::read(FFd, chunk, sizeof chunk);
    // Nothing is lost here: back to the wait, where a stop is still noticed.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0)
      FEnded = true;
    else
      FPending.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace mcast
