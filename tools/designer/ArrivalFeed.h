// The datagrams of a run, handed from the receive threads to the page's event streams.
//
// Receive threads only append (Push never waits for a reader); each stream reads from its own
// cursor. The page's streams ask without waiting (ArrivalEvents) and wait in the server's event
// loop, which the receive threads wake. Only the latest Capacity arrivals are kept: a stream
// that falls behind is told how many it missed instead of holding the receive threads back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace designer {

struct FeedItem {
  std::uint64_t Seq;  // 1, 2, ... over the life of the feed
  std::string Json;   // the arrival as the page reads it
};

class ArrivalFeed {
 public:
  static constexpr std::size_t Capacity = 256;

  void Push(std::string json);

  struct Batch {
    std::vector<FeedItem> Items;  // after the cursor, oldest first
    std::uint64_t Missed = 0;     // arrivals after the cursor that are no longer kept
    std::uint64_t Total = 0;      // arrivals since the feed was made
    bool Closed = false;
  };
  // What came after `cursor` (the last Seq seen, 0 at first); waits until something did, the
  // feed closes or `timeout` passes.
  Batch Next(std::uint64_t cursor, std::chrono::milliseconds timeout);
  // The Seq of the latest arrival: where a new stream starts.
  std::uint64_t Latest() const;

  // Ends every stream: a Next in progress returns, and every later one says Closed. Used when
  // the server stops.
  void Close();

 private:
  mutable std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<FeedItem> FItems;
  std::uint64_t FTotal = 0;
  bool FClosed = false;
};

}  // namespace designer
