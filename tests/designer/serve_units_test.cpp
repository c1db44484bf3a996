// The pieces of `designer serve` that decide without a socket: which requests pass the guard,
// and how the feed of a run hands datagrams to slow and closing event streams.
#include "tools/designer/RequestGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tools/designer/ArrivalFeed.h"

namespace designer {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(!refusal, c.Passes) << c.What;
    if (refusal) {
      EXPECT_NE(refusal->find(c.Named), std::string::npos) << c.What << ": " << *refusal;
    }
  }
}

TEST(RequestGuard, TokensAreFreshAndHex) {
  std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(ArrivalFeed, StreamsReadFromTheirCursorAndAreToldWhatTheyMissed) {
  ArrivalFeed feed;
  EXPECT_EQ(feed.Latest(), 0u);
  for (int i = 1; i <= 3; ++i) feed.Push(std::to_string(i));
  auto batch = feed.Next(1, 0ms);
  ASSERT_EQ(batch.Items.size(), 2u);
  EXPECT_EQ(batch.Items[0].Json, "2");
  EXPECT_EQ(batch.Items[1].Seq, 3u);
  EXPECT_EQ(batch.Missed, 0u);
  EXPECT_EQ(batch.Total, 3u);

  // A stream that fell behind more than the feed keeps gets the latest and the count of the rest.
  for (std::size_t i = 0; i < ArrivalFeed::Capacity + 10; ++i) feed.Push("x");
  batch = feed.Next(3, 0ms);
  EXPECT_EQ(batch.Items.size(), ArrivalFeed::Capacity);
  EXPECT_EQ(batch.Missed, 10u);
  EXPECT_EQ(batch.Items.back().Seq, batch.Total);
}

TEST(ArrivalFeed, WaitEndsOnAPushOrOnClose) {
  ArrivalFeed feed;
  std::thread pusher([&] {
    std::this_thread::sleep_for(20ms);
    feed.Push("late");
  });
  auto batch = feed.Next(0, 10s);
  pusher.join();
  ASSERT_EQ(batch.Items.size(), 1u);
  EXPECT_EQ(batch.Items[0].Json, "late");

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    feed.Close();
  });
  auto start = std::chrono::steady_clock::now();
  batch = feed.Next(1, 10s);
  closer.join();
  EXPECT_TRUE(batch.Closed);
  EXPECT_TRUE(batch.Items.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace designer
