// What mcast listen counts of the sequence numbers of each sender (mcast send --seq, and its
// load mode): how many arrived, how many are missing, which came out of order and which twice.
//
// For one sender, over the sequence numbers that arrived (each counted once):
//   expected    the highest minus the lowest, plus one
//   lost        expected minus those that arrived: a late datagram that fills a gap lowers it
//               again, so an interval's change in it can be negative
//   reordered   arrivals below the highest number seen before them (not twice)
//   duplicates  arrivals of a number that had arrived already
// Counted exactly: the numbers that arrived are kept as runs, so memory grows with the gaps
// only. Past kMaxRuns gaps per sender the oldest are given up: what still arrives below them is
// counted as untracked (neither duplicate nor filling a gap, which it cannot be told apart).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mcast {

struct TSequenceCounts {
  std::uint64_t Received = 0;  // arrivals, duplicates included
  std::uint64_t Expected = 0;
  std::int64_t Lost = 0;
  std::uint64_t Reordered = 0;
  std::uint64_t Duplicates = 0;
  std::uint64_t Untracked = 0;

  // The change from `before` to this.
  TSequenceCounts Since(const TSequenceCounts& before) const;
};

// The sequence numbers of one sender.
class TSequenceTally {
 public:
  static constexpr std::size_t kMaxRuns = 1 << 16;

  void Add(std::uint64_t seq);
  const TSequenceCounts& Counts() const { return FCounts; }

 private:
  void Insert(std::uint64_t seq);

  TSequenceCounts FCounts;
  std::map<std::uint64_t, std::uint64_t> FRuns;  // first -> last of each run that arrived
  std::uint64_t FLowest = 0, FHighest = 0;
  std::uint64_t FDistinct = 0;
  std::uint64_t FFloor = 0;  // below it, runs were given up
  bool FAny = false;
};

// Every sender's tally, by a name for each ("127.0.0.1:6000", with the run of a load sender).
class TLoadReport {
 public:
  void Add(const std::string& sender, std::uint64_t seq) { FSenders[sender].Tally.Add(seq); }

  struct TLine {
    std::string Sender;
    TSequenceCounts Counts;
  };
  // Each sender's change since the last Interval(), in the senders' order; a sender with no
  // arrival in the interval too, with all zero.
  std::vector<TLine> Interval();
  // Each sender's counts since the start.
  std::vector<TLine> Totals() const;
  bool Empty() const { return FSenders.empty(); }
  // All senders' counts added up.
  TSequenceCounts Sum() const;

 private:
  struct TSender {
    TSequenceTally Tally;
    TSequenceCounts Reported;
  };
  std::map<std::string, TSender> FSenders;
};

// The lines for people: "127.0.0.1:6000  1000 received, 3 lost (0.30%), 1 reordered,
// 0 duplicates".
std::string CountsText(const TSequenceCounts& c);

}  // namespace mcast
