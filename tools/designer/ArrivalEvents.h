// What one event stream of the design page writes, as Server-Sent Events, from its own cursor
// on the run's feed:
//   arrival  one datagram ({"time", "component", "from", "port", "len", "text" or "hex"})
//   missed   {"count": arrivals skipped now, "total": skipped since the stream began}
//   tick     once a second: {"total": arrivals in the feed so far, "shown": arrivals this
//            stream wrote, "missed": what it skipped}; shown + missed counts every arrival
//            since the stream began
//   state    {"version": the state's version}, at first and whenever it changes, so that a page
//            that is behind can catch up
// At most Burst arrivals at a time and then a pause, so that a flood on the group cannot flood
// the page; the rest are counted as missed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/designer/ArrivalFeed.h"
#include "tools/designer/HttpDaemon.h"

namespace designer {

class ArrivalEvents {
 public:
  static constexpr std::size_t Burst = 64;
  static constexpr auto Pause = std::chrono::milliseconds(50);
  static constexpr auto Tick = std::chrono::seconds(1);

  // Starts after the feed's latest arrival; the first tick is due at once. `version` gives
  // the state's version, from the server's threads.
  ArrivalEvents(ArrivalFeed& feed, Clock::time_point now, std::function<std::uint64_t()> version);

  // Appends what is due at `now`: what to do next for an HttpDaemon stream.
  StreamStep Step(std::string& out, Clock::time_point now);

 private:
  ArrivalFeed& FFeed;
  std::function<std::uint64_t()> FVersion;
  std::uint64_t FVersionTold = 0;
  std::uint64_t FSeen;
  std::uint64_t FShown = 0, FMissed = 0;
  Clock::time_point FNextTick, FQuietUntil;
  bool FGreeted = false;
};

}  // namespace designer
