#include "tools/common/StopWait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace tools {
namespace {

using namespace std::chrono_literals;
using TWoken = TStopWait::TWoken;

TEST(StopWait, AWakeIsKeptUntilAWaitTakesIt) {
  TStopWait stop;
  stop.Wake();
  stop.Wake();
  EXPECT_EQ(stop.Wait(), TWoken::Wake);
  // Both were taken at once: the next wait runs to its deadline, and not before it.
  const auto start = TStopWait::Clock::now();
  EXPECT_EQ(stop.WaitUntil(start + 30ms), TWoken::Deadline);
  EXPECT_GE(TStopWait::Clock::now() - start, 30ms);
  EXPECT_FALSE(stop.Stopped());
}

TEST(StopWait, AWakeFromAnotherThreadEndsAWaitInProgress) {
  TStopWait stop;
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    stop.Wake();
  });
  EXPECT_EQ(stop.WaitUntil(TStopWait::Clock::now() + 10s), TWoken::Wake);
  waker.join();
}

TEST(StopWait, EachStopSignalStopsEveryWaitFromThenOn) {
  for (int signal : {SIGINT, SIGTERM}) {
    TStopWait stop;
    std::thread sender([&] {
      std::this_thread::sleep_for(20ms);
      ::kill(::getpid(), signal);
    });
    EXPECT_EQ(stop.Wait(), TWoken::Stop) << signal;
    sender.join();
    EXPECT_TRUE(stop.Stopped());
    stop.Wake();
    EXPECT_EQ(stop.Wait(), TWoken::Stop);
    EXPECT_EQ(stop.WaitUntil(TStopWait::Clock::now() + 10s), TWoken::Stop);
  }
}

TEST(StopWait, InputEndsAWaitForIt) {
  TStopWait stop;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
  });
  EXPECT_EQ(stop.WaitReadable(ends[0]), TWoken::Readable);
  writer.join();
  stop.Wake();
  EXPECT_EQ(stop.WaitReadable(ends[0]), TWoken::Wake);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(StopWait, OneAtATimeAndTheFormerHandlersComeBack) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    TStopWait stop;
    EXPECT_THROW(TStopWait(), std::logic_error);
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  TStopWait again;  // the one before has gone
  EXPECT_FALSE(again.Stopped());
}

}  // namespace
}  // namespace tools
