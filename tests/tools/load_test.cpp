// mcast's load tool: the send times that the pacer computes, the load datagrams, and what
// mcast listen counts of their sequence numbers.
#include "tools/mcast/LoadReport.h"

#include <gtest/gtest.h>

#include "tools/mcast/LoadReportText.h"
#include "tools/mcast/Pacer.h"
#include "tools/mcast/Sequence.h"

namespace mcast {
namespace {

using Clock = TPacer::Clock;
using std::chrono::microseconds;

// The pacer's times for sends that each come `late[i]` after the time they were given.
std::vector<long> Gaps(double rate, const std::vector<long>& lateUs, std::uint64_t* skipped) {
  const Clock::time_point start{};  // a clock of the test's own: no time passes here
  TPacer pacer(rate, start);
  std::vector<Clock::time_point> sent;
  Clock::time_point at = pacer.First();
  for (long late : lateUs) {
    sent.push_back(at + microseconds(late));
    at = pacer.Next(sent.back());
  }
  std::vector<long> gaps;
  for (std::size_t i = 1; i < sent.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<microseconds>(sent[i] - sent[i - 1]).count());
  *skipped = pacer.Skipped();
  return gaps;
}

TEST(Pacer, SendsOnAnAbsoluteScheduleAndSkipsLateSlotsRatherThanBurst) {
  struct Case {
    const char* What;
    std::vector<long> LateUs;  // how late each send comes after its time
    std::vector<long> Gaps;    // between the sends, in µs, at 1000 a second
    std::uint64_t Skipped;
  } cases[] = {
      {"on time", {0, 0, 0, 0}, {1000, 1000, 1000}, 0},
      // A wait that ends late shortens the next gap only: the schedule does not drift.
      {"a little late", {0, 100, 0, 300, 0}, {1100, 900, 1300, 700}, 0},
      {"every send late alike", {50, 50, 50, 50}, {1000, 1000, 1000}, 0},
      // Late by more than half a gap: that slot goes, the next is a gap and a half away.
      {"late past half a gap", {0, 600, 0}, {1600, 1400}, 1},
      // A stall of ten gaps skips them: nothing goes in a burst to make up for them.
      {"a stall", {0, 10200, 0, 0}, {11200, 800, 1000}, 10},
  };
  for (const Case& c : cases) {
    std::uint64_t skipped = 0;
    EXPECT_EQ(Gaps(1000, c.LateUs, &skipped), c.Gaps) << c.What;
    EXPECT_EQ(skipped, c.Skipped) << c.What;
  }
}

TEST(Pacer, ALongRunKeepsItsRateWithoutAddingUpRounding) {
  // 3 a millisecond: each gap is 333.33 µs, which no whole number of nanoseconds is.
  TPacer pacer(3000, Clock::time_point{});
  auto at = pacer.First();
  for (int i = 0; i < 3'000'000; ++i) at = pacer.Next(at);
  EXPECT_EQ(at - Clock::time_point{}, std::chrono::seconds(1000));
  EXPECT_EQ(pacer.Skipped(), 0u);
}

TEST(Bitrate, TakesBitsPerSecondWithTheirThousands) {
  const struct {
    const char* Text;
    std::optional<double> Bits;
  } cases[] = {{"800k", 800e3}, {"10M", 10e6}, {"1.5G", 1.5e9}, {"64000", 64000},
               {"2K", 2000},    {"0", {}},     {"-1M", {}},     {"10x", {}},
               {"", {}},        {"M", {}},     {"1e400", {}}};
  for (const auto& c : cases) EXPECT_EQ(ParseBitrate(c.Text), c.Bits) << c.Text;
}

TEST(LoadDatagrams, CarryTheirNumberAndRunAtTheSizeAsked) {
  const std::string run = "0123456789abcdef";
  const std::string first = LoadPayload(1, run, 64);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.substr(0, 26), "#1 run=0123456789abcdef ..");
  EXPECT_EQ(SequenceNumber(first), 1u);
  EXPECT_EQ(RunOf(first), run);
  const std::string largest = LoadPayload(UINT64_MAX, run, kLoadHeader);
  EXPECT_EQ(largest.size(), kLoadHeader);
  EXPECT_EQ(SequenceNumber(largest), UINT64_MAX);
  EXPECT_EQ(RunOf(largest), run);
  for (const char* other : {"#1 hello", "#1 run=0123456789abcdeX ", "#1 run=0123456789abcdef0",
                            "#1 run=0123", "run=0123456789abcdef"})
    EXPECT_EQ(RunOf(other), "") << other;
  EXPECT_EQ(NewRun().size(), 16u);
}

TSequenceCounts Tallied(const std::vector<std::uint64_t>& seqs) {
  TSequenceTally t;
  for (auto s : seqs) t.Add(s);
  return t.Counts();
}

TEST(SequenceTally, CountsLossReorderingAndDuplicatesExactly) {
  struct Case {
    std::vector<std::uint64_t> Seqs;
    std::uint64_t Received, Expected;
    std::int64_t Lost;
    std::uint64_t Reordered, Duplicates;
  } cases[] = {
      {{1, 2, 3, 4}, 4, 4, 0, 0, 0},
      {{1, 2, 4, 5}, 4, 5, 1, 0, 0},
      {{1, 3, 2, 4}, 4, 4, 0, 1, 0},  // 2 late: a reorder, no loss
      {{1, 2, 2, 3, 1}, 5, 3, 0, 0, 2},
      {{1, 4, 3, 3, 2, 7}, 6, 7, 2, 2, 1},  // 5 and 6 lost; 3 and 2 late; 3 twice
      {{5, 6, 2}, 3, 5, 2, 1, 0},           // below the first: the range grows down
      {{10}, 1, 1, 0, 0, 0},
      {{3, 1, 2}, 3, 3, 0, 2, 0},
      {{1, 1000001}, 2, 1000001, 999999, 0, 0},
  };
  for (const Case& c : cases) {
    const auto got = Tallied(c.Seqs);
    std::string what;
    for (auto s : c.Seqs) what += std::to_string(s) + " ";
    EXPECT_EQ(got.Received, c.Received) << what;
    EXPECT_EQ(got.Expected, c.Expected) << what;
    EXPECT_EQ(got.Lost, c.Lost) << what;
    EXPECT_EQ(got.Reordered, c.Reordered) << what;
    EXPECT_EQ(got.Duplicates, c.Duplicates) << what;
    EXPECT_EQ(got.Untracked, 0u) << what;
  }
}

TEST(SequenceTally, PastItsGapsItGivesTheOldestUpAndSaysSo) {
  TSequenceTally t;
  // Every other number: a gap after each.
  for (std::uint64_t s = 1; s <= 2 * (TSequenceTally::kMaxRuns + 2); s += 2) t.Add(s);
  const auto before = t.Counts();
  EXPECT_EQ(before.Lost, static_cast<std::int64_t>(TSequenceTally::kMaxRuns + 1));
  t.Add(2);                             // in a gap given up: neither a duplicate nor a fill
  t.Add(2 * TSequenceTally::kMaxRuns);  // in a gap still kept: fills it
  const auto after = t.Counts().Since(before);
  EXPECT_EQ(after.Untracked, 1u);
  EXPECT_EQ(after.Lost, -1);
  EXPECT_EQ(after.Duplicates, 0u);
}

TEST(LoadReport, IntervalsAreEachSendersChangeAndTotalsAddUp) {
  TLoadReport report;
  for (std::uint64_t s : {1, 2, 4}) report.Add("127.0.0.1:6000", s);
  report.Add("127.0.0.2:6000 run 0123456789abcdef", 1);
  auto first = report.Interval();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Counts.Lost, 1);
  for (std::uint64_t s : {3, 5, 5}) report.Add("127.0.0.1:6000", s);
  auto second = report.Interval();
  // 3 came late and fills the gap counted before: the interval's loss goes down.
  EXPECT_EQ(second[0].Counts.Received, 3u);
  EXPECT_EQ(second[0].Counts.Lost, -1);
  EXPECT_EQ(second[0].Counts.Reordered, 1u);
  EXPECT_EQ(second[0].Counts.Duplicates, 1u);
  EXPECT_EQ(second[1].Counts.Received, 0u);  // quiet, still listed
  const TLoadReportText text(false, {});
  EXPECT_EQ(text.TotalsText(report.Totals(), 2),
            "total  127.0.0.1:6000  6 received, 0 lost (0.00%), 1 reordered, 1 duplicate\n"
            "total  127.0.0.2:6000 run 0123456789abcdef  1 received, 0 lost (0.00%), 0 "
            "reordered, 0 duplicates\n");
  const std::string json = TLoadReportText(true, {"10.0.0.9"}).IntervalText(first, 0, 1);
  EXPECT_EQ(json.substr(0, json.find('\n')),
            "{\"type\":\"interval\",\"sender\":\"127.0.0.1:6000\",\"run\":null,\"received\":3,"
            "\"expected\":4,\"lost\":1,\"reordered\":0,\"duplicates\":0,\"untracked\":0,"
            "\"sources\":[\"10.0.0.9\"],\"from_s\":0.0,\"to_s\":1.0}");
  EXPECT_EQ(report.Sum().Received, 7u);
}

}  // namespace
}  // namespace mcast
