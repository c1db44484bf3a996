/*
 * Numbers arrivals and keeps the latest in a queue under one mutex. Push and Close wake waiting
 * readers, and each reader brings its own cursor, so the feed stores nothing per reader.
 */
#include "tools/designer/ArrivalFeed.h"

namespace designer {

void ArrivalFeed::Push(std::string json) {
  {
    std::lock_guard lock(FMutex);
    FItems.push_back({++FTotal, std::move(json)});
    if (FItems.size() > Capacity) FItems.pop_front();
  }
  FChanged.notify_all();
}

ArrivalFeed::Batch ArrivalFeed::Next(std::uint64_t cursor, std::chrono::milliseconds timeout) {
  std::unique_lock lock(FMutex);
  FChanged.wait_for(lock, timeout, [&] { return FClosed || FTotal > cursor; });
  Batch batch;
  batch.Total = FTotal;
  batch.Closed = FClosed;
  if (FTotal <= cursor) return batch;
  std::uint64_t oldest = FItems.empty() ? FTotal + 1 : FItems.front().Seq;
  // With cursor 10 and 15 as the oldest kept Seq, 11 to 14 are gone: 15 - 10 - 1 = 4.
  if (oldest > cursor + 1) batch.Missed = oldest - cursor - 1;
  for (const FeedItem& item : FItems)
    if (item.Seq > cursor) batch.Items.push_back(item);
  return batch;
}

std::uint64_t ArrivalFeed::Latest() const {
  std::lock_guard lock(FMutex);
  return FTotal;
}

void ArrivalFeed::Close() {
  {
    std::lock_guard lock(FMutex);
    FClosed = true;
  }
  FChanged.notify_all();
}

}  // namespace designer
