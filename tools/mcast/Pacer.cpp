#include "tools/mcast/Pacer.h"

#include <cmath>
#include <exception>
#include <string>

namespace mcast {

TPacer::TPacer(double rate, Clock::time_point start) : FPeriodNs(1e9L / rate), FStart(start) {}

TPacer::Clock::time_point TPacer::Slot(std::uint64_t k) const {
  // From the start each time, so that rounding never adds up over a long run.
  return FStart + std::chrono::nanoseconds(std::llround(static_cast<long double>(k) * FPeriodNs));
}

TPacer::Clock::time_point TPacer::First() {
  FSlot = 0;
  return FStart;
}

TPacer::Clock::time_point TPacer::Next(Clock::time_point sent) {
  // The first slot at least half a gap after the send: later ones only when the send was late.
  const long double earliest =
      static_cast<long double>(std::chrono::nanoseconds(sent - FStart).count()) + FPeriodNs / 2;
  std::uint64_t next = FSlot + 1;
  if (earliest > 0) {
    const auto needed = static_cast<std::uint64_t>(std::ceil(earliest / FPeriodNs));
    if (needed > next) {
      FSkipped += needed - next;
      next = needed;
    }
  }
  FSlot = next;
  return Slot(next);
}

std::optional<double> ParseBitrate(const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string unit = text.substr(used);
  const double scale = unit.empty()  ? 1
                       : unit == "k" ? 1e3
                       : unit == "K" ? 1e3
                       : unit == "M" ? 1e6
                       : unit == "G" ? 1e9
                                     : 0;
  if (scale == 0 || !(value * scale > 0 && std::isfinite(value * scale))) return std::nullopt;
  return value * scale;
}

}  // namespace mcast
