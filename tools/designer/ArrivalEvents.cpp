/*
 * Turns the feed into event-stream text, one step at a time and without blocking. Each step reads
 * what lies after the stream's cursor, appends what is due, and answers that it wrote or until
 * when to wait. Cursor, counts and deadlines carry over between steps, so one object serves one
 * stream.
 */
#include "tools/designer/ArrivalEvents.h"

#include <algorithm>
#include <utility>

namespace designer {
namespace {

void Event(std::string& out, const char* kind, const std::string& data) {
  out += "event: ";
  out += kind;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
}

}  // namespace

ArrivalEvents::ArrivalEvents(ArrivalFeed& feed, Clock::time_point now,
                             std::function<std::uint64_t()> version)
    : FFeed(feed),
      FVersion(std::move(version)),
      FSeen(feed.Latest()),
      FNextTick(now),
      FQuietUntil(now) {}

StreamStep ArrivalEvents::Step(std::string& out, Clock::time_point now) {
  const std::size_t before = out.size();
  if (!FGreeted) {
    out += "retry: 2000\n\n";  // how soon the browser reconnects
    FGreeted = true;
  }
  ArrivalFeed::Batch batch = FFeed.Next(FSeen, std::chrono::milliseconds(0));
  if (batch.Closed) return {StreamStep::End};
  if (const std::uint64_t version = FVersion ? FVersion() : 0; version != FVersionTold) {
    Event(out, "state", "{\"version\":" + std::to_string(version) + "}");
    FVersionTold = version;
  }
  // During the pause the cursor stays put, so the same arrivals are read again by the first step
  // after it.
  if (now >= FQuietUntil && batch.Total > FSeen) {
    // With 100 arrivals in the batch and a Burst of 64, skip is 36: the newest 64 are written and
    // the 36 older ones are added to those the feed had dropped.
    std::size_t skip = batch.Items.size() > Burst ? batch.Items.size() - Burst : 0;
    std::uint64_t missed = batch.Missed + skip;
    for (std::size_t i = skip; i < batch.Items.size(); ++i)
      Event(out, "arrival", batch.Items[i].Json);
    FShown += batch.Items.size() - skip;
    if (missed != 0) {
      FMissed += missed;
      Event(out, "missed",
            "{\"count\":" + std::to_string(missed) + ",\"total\":" + std::to_string(FMissed) + "}");
    }
    FSeen = batch.Total;
    FQuietUntil = now + Pause;
  }
  if (now >= FNextTick) {
    Event(out, "tick",
          "{\"total\":" + std::to_string(batch.Total) + ",\"shown\":" + std::to_string(FShown) +
              ",\"missed\":" + std::to_string(FMissed) + "}");
    FNextTick = now + Tick;
  }
  if (out.size() != before) return {StreamStep::Wrote};
  // During the pause news waits for its end; after it, news ends the wait.
  if (now < FQuietUntil) return {StreamStep::Wait, std::min(FQuietUntil, FNextTick), false};
  return {StreamStep::Wait, FNextTick, true};
}

}  // namespace designer
