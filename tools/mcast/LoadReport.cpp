#include "tools/mcast/LoadReport.h"

#include <cstdio>
#include <iterator>

namespace mcast {

TSequenceCounts TSequenceCounts::Since(const TSequenceCounts& b) const {
  return {Received - b.Received,   Expected - b.Expected,     Lost - b.Lost,
          Reordered - b.Reordered, Duplicates - b.Duplicates, Untracked - b.Untracked};
}

void TSequenceTally::Add(std::uint64_t seq) {
  ++FCounts.Received;
  if (!FAny) {
    FAny = true;
    FLowest = FHighest = seq;
    FRuns.emplace(seq, seq);
    FDistinct = 1;
  } else if (FFloor != 0 && seq < FFloor) {
    ++FCounts.Untracked;
  } else {
    // The run that begins at or before seq, if any: seq arrived already when it lies within.
    auto after = FRuns.upper_bound(seq);
    if (after != FRuns.begin() && std::prev(after)->second >= seq) {
      ++FCounts.Duplicates;
      return;
    }
    if (seq < FHighest) ++FCounts.Reordered;
    Insert(seq);
    ++FDistinct;
    FLowest = std::min(FLowest, seq);
    FHighest = std::max(FHighest, seq);
  }
  FCounts.Expected = FHighest - FLowest + 1;
  FCounts.Lost = static_cast<std::int64_t>(FCounts.Expected - FDistinct);
}

void TSequenceTally::Insert(std::uint64_t seq) {
  auto after = FRuns.upper_bound(seq);
  const bool joinsBefore = after != FRuns.begin() && std::prev(after)->second + 1 == seq;
  const bool joinsAfter = after != FRuns.end() && after->first == seq + 1;
  if (joinsBefore && joinsAfter) {
    std::prev(after)->second = after->second;
    FRuns.erase(after);
  } else if (joinsBefore) {
    std::prev(after)->second = seq;
  } else if (joinsAfter) {
    const std::uint64_t last = after->second;
    FRuns.erase(after);
    FRuns.emplace(seq, last);
  } else {
    FRuns.emplace(seq, seq);
  }
  // Too many gaps: give the oldest run up, and with it what lies below the next one.
  if (FRuns.size() > kMaxRuns) {
    FRuns.erase(FRuns.begin());
    FFloor = FRuns.begin()->first;
  }
}

std::vector<TLoadReport::TLine> TLoadReport::Interval() {
  std::vector<TLine> lines;
  for (auto& [name, s] : FSenders) {
    lines.push_back({name, s.Tally.Counts().Since(s.Reported)});
    s.Reported = s.Tally.Counts();
  }
  return lines;
}

std::vector<TLoadReport::TLine> TLoadReport::Totals() const {
  std::vector<TLine> lines;
  for (const auto& [name, s] : FSenders) lines.push_back({name, s.Tally.Counts()});
  return lines;
}

TSequenceCounts TLoadReport::Sum() const {
  TSequenceCounts sum;
  for (const auto& [name, s] : FSenders) {
    const auto& c = s.Tally.Counts();
    sum.Received += c.Received, sum.Expected += c.Expected, sum.Lost += c.Lost;
    sum.Reordered += c.Reordered, sum.Duplicates += c.Duplicates, sum.Untracked += c.Untracked;
  }
  return sum;
}

std::string CountsText(const TSequenceCounts& c) {
  char percent[32] = "";
  if (c.Expected > 0)
    std::snprintf(percent, sizeof percent, " (%.2f%%)",
                  100.0 * static_cast<double>(c.Lost) / static_cast<double>(c.Expected));
  std::string text = std::to_string(c.Received) + " received, " + std::to_string(c.Lost) + " lost" +
                     percent + ", " + std::to_string(c.Reordered) + " reordered, " +
                     std::to_string(c.Duplicates) + " duplicate" + (c.Duplicates == 1 ? "" : "s");
  if (c.Untracked > 0) text += ", " + std::to_string(c.Untracked) + " too late to tell";
  return text;
}

}  // namespace mcast
