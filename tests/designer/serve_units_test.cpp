// The pieces of `designer serve` that decide without a socket: which requests pass the guard,
// how the feed of a run hands datagrams to slow and closing event streams, and what a stream
// writes of them.
#include "tools/designer/RequestGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tools/designer/ArrivalEvents.h"
#include "tools/designer/ArrivalFeed.h"

namespace designer {
namespace {

using namespace std::chrono_literals;

// The rows start from a Host, Origin and token that pass and change or drop one of them, so a
// refusal can only come from that part. An empty Origin passes, but an empty Host or token does
// not. Two rows guard against loose comparison: port 81230 begins with the right 8123, and the
// replaced last digit turns the final f into 0 while the length stays 32.
TEST(RequestGuard, PassesOnlyItsOwnHostOriginAndToken) {
  const std::string token = "00112233445566778899aabbccddeeff";
  RequestGuard guard(token, 8123);
  struct Case {
    const char* What;
    std::string Host, Origin, Token;
    bool Passes;
    const char* Named;  // what the refusal names
  } cases[] = {
      {"own page", "127.0.0.1:8123", "http://127.0.0.1:8123", token, true, ""},
      {"no Origin", "127.0.0.1:8123", "", token, true, ""},
      {"localhost", "localhost:8123", "http://localhost:8123", token, true, ""},
      {"no token", "127.0.0.1:8123", "", "", false, "token"},
      {"token with one more digit", "127.0.0.1:8123", "", token + "0", false, "token"},
      {"token with another last digit", "127.0.0.1:8123", "", token.substr(0, 31) + "0", false,
       "token"},
      {"no Host", "", "", token, false, "Host"},
      {"Host without port", "127.0.0.1", "", token, false, "Host"},
      {"Host of another port", "127.0.0.1:81230", "", token, false, "127.0.0.1:81230"},
      {"rebound name", "attacker.example:8123", "", token, false, "attacker.example"},
      {"foreign Origin", "127.0.0.1:8123", "http://attacker.example", token, false,
       "attacker.example"},
      {"Origin over https", "127.0.0.1:8123", "https://127.0.0.1:8123", token, false, "https"},
      {"Origin of another port", "127.0.0.1:8123", "http://127.0.0.1:9", token, false, "Origin"},
      {"null Origin", "127.0.0.1:8123", "null", token, false, "null"},
  };
  for (const Case& c : cases) {
    auto refusal = guard.Refusal(c.Host, c.Origin, c.Token);
    // An empty result means the request passed. Refusal returns its reason as text, so the
    // negation turns it into a pass.
    EXPECT_EQ(!refusal, c.Passes) << c.What;
    if (refusal) {
      // Checks only that the reason contains the named part, which leaves the rest of its wording
      // free to change.
      EXPECT_NE(refusal->find(c.Named), std::string::npos) << c.What << ": " << *refusal;
    }
  }
}

TEST(RequestGuard, TokensAreFreshAndHex) {
  std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 32u);
  // Together with the size check this fixes the form: 32 lowercase hex digits, which can carry 128
  // bits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(ArrivalFeed, StreamsReadFromTheirCursorAndAreToldWhatTheyMissed) {
  ArrivalFeed feed;
  // Sequence numbers start at 1, so 0 stands for a feed that has received nothing and also serves
  // as the cursor of a reader that has seen nothing.
  EXPECT_EQ(feed.Latest(), 0u);
  for (int i = 1; i <= 3; ++i) feed.Push(std::to_string(i));
  // The cursor is the last sequence number already read, so 1 asks for what follows it: items 2
  // and 3 of the three pushed. With a wait of 0ms the call does not block.
  auto batch = feed.Next(1, 0ms);
  ASSERT_EQ(batch.Items.size(), 2u);
  EXPECT_EQ(batch.Items[0].Json, "2");
  EXPECT_EQ(batch.Items[1].Seq, 3u);
  EXPECT_EQ(batch.Missed, 0u);
  EXPECT_EQ(batch.Total, 3u);

  // A stream that fell behind more than the feed keeps gets the latest and the count of the rest.
  for (std::size_t i = 0; i < ArrivalFeed::Capacity + 10; ++i) feed.Push("x");
  // From cursor 3, Capacity + 10 items are new but only Capacity of them are kept. The oldest ten,
  // numbers 4 to 13, are reported as missed, and the batch still ends at the newest item.
  batch = feed.Next(3, 0ms);
  EXPECT_EQ(batch.Items.size(), ArrivalFeed::Capacity);
  EXPECT_EQ(batch.Missed, 10u);
  EXPECT_EQ(batch.Items.back().Seq, batch.Total);
}

TEST(ArrivalFeed, WaitEndsOnAPushOrOnClose) {
  ArrivalFeed feed;
  std::thread pusher([&] {
    // The delay makes it likely that Next is already waiting when the push comes. The expected
    // batch is the same if the push wins the race.
    std::this_thread::sleep_for(20ms);
    feed.Push("late");
  });
  auto batch = feed.Next(0, 10s);
  // Joined before the ASSERT below, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable ends the process.
  pusher.join();
  ASSERT_EQ(batch.Items.size(), 1u);
  EXPECT_EQ(batch.Items[0].Json, "late");

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    feed.Close();
  });
  auto start = std::chrono::steady_clock::now();
  // Cursor 1 has already passed the one item pushed, so only Close can end this wait early.
  batch = feed.Next(1, 10s);
  closer.join();
  EXPECT_TRUE(batch.Closed);
  EXPECT_TRUE(batch.Items.empty());
  // Tells a wake by Close from a wait that ran its full 10 s. The 5 s bound leaves a slow machine
  // plenty of room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// How many events of `kind` a stream's text holds.
std::size_t Count(const std::string& text, const std::string& kind) {
  std::size_t n = 0;
  // The newline after the kind keeps a longer kind with the same beginning from being counted.
  // Moving on by one character is enough to get past the match just found.
  for (std::size_t at = 0; (at = text.find("event: " + kind + "\n", at)) != std::string::npos; ++at)
    ++n;
  return n;
}

TEST(ArrivalEvents, BurstsCountWhatTheySkipAndTicksAddUp) {
  ArrivalFeed feed;
  feed.Push("{\"before\":1}");  // before the stream: not its to show
  const Clock::time_point t0{};
  // The version stays at 1, so no change of state adds events to the later steps.
  ArrivalEvents events(feed, t0, [] { return std::uint64_t{1}; });
  std::string out;

  StreamStep step = events.Step(out, t0);
  EXPECT_EQ(step.What, StreamStep::Wrote);
  // A search with rfind from position 0 can match only at the start, so this checks that the retry
  // line comes first.
  EXPECT_EQ(out.rfind("retry: 2000\n\n", 0), 0u) << out;
  // The earlier datagram counts in the total but as neither shown nor missed, because it came
  // before the stream began.
  EXPECT_NE(out.find("event: tick\ndata: {\"total\":1,\"shown\":0,\"missed\":0}"),
            std::string::npos)
      << out;
  out.clear();
  step = events.Step(out, t0);
  EXPECT_EQ(step.What, StreamStep::Wait);
  EXPECT_TRUE(step.OnWake);
  // With nothing to write, the step asks to be called at the next tick. OnWake says that news may
  // end the wait sooner.
  EXPECT_EQ(step.Until, t0 + ArrivalEvents::Tick);

  // Two floods, each larger than a burst: the missed counts and their running total.
  const std::size_t flood = ArrivalEvents::Burst + 36;
  // Time is handed to Step as an argument, so the test moves the clock itself and does not sleep.
  Clock::time_point now = t0 + std::chrono::milliseconds(10);
  for (int round = 1; round <= 2; ++round) {
    for (std::size_t i = 0; i < flood; ++i) feed.Push("{}");
    step = events.Step(out, now);
    EXPECT_EQ(step.What, StreamStep::Wrote);
    // The flood is 36 larger than a burst, so one step writes Burst arrivals and reports the other
    // 36 as missed. The running total is 36 in the first round and 72 in the second.
    EXPECT_EQ(Count(out, "arrival"), ArrivalEvents::Burst);
    EXPECT_NE(out.find("event: missed\ndata: {\"count\":36,\"total\":" +
                       std::to_string(36 * round) + "}"),
              std::string::npos)
        << out;
    out.clear();
    // The pause after a burst: news waits for its end.
    feed.Push("{}");
    step = events.Step(out, now);
    EXPECT_EQ(step.What, StreamStep::Wait);
    // During the pause a push must not cut the wait short, otherwise a steady flood would defeat
    // the limit on bursts.
    EXPECT_FALSE(step.OnWake);
    EXPECT_EQ(step.Until, now + ArrivalEvents::Pause);
    now += ArrivalEvents::Pause;
    step = events.Step(out, now);
    EXPECT_EQ(Count(out, "arrival"), 1u);
    out.clear();
    // Lets another pause go by after the single arrival, so that the next round's flood can be
    // written at once.
    now += ArrivalEvents::Pause;
  }
  now = t0 + ArrivalEvents::Tick;
  events.Step(out, now);
  // Each round shows one burst and one single arrival, and misses 36. The 1 added to the total
  // below is the datagram pushed before the stream.
  const std::uint64_t shown = 2 * (ArrivalEvents::Burst + 1), missed = 2 * 36;
  EXPECT_NE(out.find("event: tick\ndata: {\"total\":" + std::to_string(1 + shown + missed) +
                     ",\"shown\":" + std::to_string(shown) +
                     ",\"missed\":" + std::to_string(missed) + "}"),
            std::string::npos)
      << out;

  feed.Close();
  out.clear();
  EXPECT_EQ(events.Step(out, now).What, StreamStep::End);
}

TEST(ArrivalEvents, TellTheStatesVersionAtFirstAndWhenItChanges) {
  ArrivalFeed feed;
  std::uint64_t version = 4;
  const Clock::time_point t0{};
  // The callback reads the variable by reference, so changing it below is what the stream sees as
  // a new version.
  ArrivalEvents events(feed, t0, [&] { return version; });
  std::string out;
  events.Step(out, t0);
  EXPECT_EQ(Count(out, "state"), 1u);
  EXPECT_NE(out.find("event: state\ndata: {\"version\":4}\n\n"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(events.Step(out, t0).What, StreamStep::Wait);  // the same version: nothing
  version = 5;
  EXPECT_EQ(events.Step(out, t0).What, StreamStep::Wrote);
  // Compares the whole text, so a repeated retry line or an extra tick would fail here too.
  EXPECT_EQ(out, "event: state\ndata: {\"version\":5}\n\n");
}

}  // namespace
}  // namespace designer
