// The send times of a paced run, on an absolute schedule: the k-th datagram goes at
// start + k / rate, so waits that end a little late do not slow the run down. A send that comes
// late does not make the ones after it go in a burst to catch up: a slot that would come less
// than half a gap after the send before it is given up (Skipped), and the schedule goes on at
// the next slot, so no two sends are ever closer than half a gap.
//
//   TPacer pacer(1000, Clock::now());
//   for (auto at = pacer.First(); ...; at = pacer.Next(sentAt)) { wait until at; send; }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mcast {

class TPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate`: datagrams per second, above 0.
  TPacer(double rate, Clock::time_point start);

  // The time of the first datagram: the start.
  Clock::time_point First();
  // The time of the next datagram, once the one before went at `sent`.
  Clock::time_point Next(Clock::time_point sent);
  // The slots given up so far because a send came late.
  std::uint64_t Skipped() const { return FSkipped; }
  // The time of slot `k` of the schedule.
  Clock::time_point Slot(std::uint64_t k) const;

 private:
  const long double FPeriodNs;
  const Clock::time_point FStart;
  std::uint64_t FSlot = 0;
  std::uint64_t FSkipped = 0;
};

// A bitrate as mcast send --bitrate takes it: "800k", "10M", "1.5G", "64000", bits per second
// (k, M, G: thousands, millions, billions); none for anything else, or for none above 0.
std::optional<double> ParseBitrate(const std::string& text);

}  // namespace mcast
