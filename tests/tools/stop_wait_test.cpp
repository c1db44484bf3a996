#include "tools/common/StopWait.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tools {
namespace {

using namespace std::chrono_literals;
using TWoken = TStopWait::TWoken;

TEST(StopWait, AWakeIsKeptUntilAWaitTakesIt) {
  TStopWait stop;
  stop.Wake();
  stop.Wake();
  // The two wakes add up to 2 in the eventfd's counter, and a single read sets it back to zero.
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
  // The 10 seconds are only a bound: a lost wake fails the test instead of hanging it.
  EXPECT_EQ(stop.WaitUntil(TStopWait::Clock::now() + 10s), TWoken::Wake);
  waker.join();
}

TEST(StopWait, AwaitLooksAgainAfterEveryWakeUntilDoneTheDeadlineOrAStop) {
  TStopWait stop;
  std::atomic<int> changes{0};
  std::thread changer([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(5ms);
      ++changes;
      stop.Wake();
    }
  });
  int looks = 0;
  EXPECT_TRUE(stop.Await(TStopWait::Clock::now() + 10s, [&] {
    ++looks;
    return changes == 3;
  }));
  changer.join();
  // Wakes that come before the waiter looks again merge into one, so fewer looks are right too.
  EXPECT_LE(looks, 4);  // once first, then once a Wake
  EXPECT_FALSE(stop.Await(TStopWait::Clock::now() + 10ms, [] { return false; }));
  EXPECT_FALSE(stop.Await(TStopWait::Clock::now() + 10ms, {}));
  std::thread sender([] {
    std::this_thread::sleep_for(10ms);
    ::kill(::getpid(), SIGTERM);
  });
  // With no deadline and a condition that stays false, only the signal can end this wait.
  EXPECT_FALSE(stop.Await(TStopWait::Clock::time_point::max(), [] { return false; }));
  sender.join();
  EXPECT_TRUE(stop.Stopped());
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
    // A stop outranks the wake just posted and is not used up by the wait that reports it.
    EXPECT_EQ(stop.Wait(), TWoken::Stop);
    EXPECT_EQ(stop.WaitUntil(TStopWait::Clock::now() + 10s), TWoken::Stop);
  }
}

// A loop that looks between waits (a send of many datagrams) stops at a signal that came while
// nothing waited, when it looks next.
TEST(StopWait, AStopSignalWhileNothingWaitsIsToldAtOnceAndEndsTheNextWait) {
  for (int signal : {SIGINT, SIGTERM}) {
    TStopWait stop;
    // The signal is blocked in this thread, so it stays pending and Stopped() finds it there. The
    // destructor lets it through while the stop handler is still installed; under the default
    // action it would end the test process.
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_TRUE(stop.Stopped()) << signal;
    EXPECT_EQ(stop.WaitUntil(TStopWait::Clock::now() + 10s), TWoken::Stop);
  }
}

// Whether thread `tid` of this process is in ppoll(2) now.
bool InPpoll(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return call >> number && number == SYS_ppoll;
}

// Some service managers and shells start a program with the stop signals blocked: a wait
// without a deadline must still end at one that comes while it waits.
TEST(StopWait, AStopSignalEndsAWaitWhenTheProcessStartedWithItBlocked) {
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  for (int signal : {SIGINT, SIGTERM}) {
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
    bool woken = false;
    {
      TStopWait stop;
      const pid_t waiter = ::gettid();
      std::atomic<bool> ended{false};
      std::thread sender([&] {
        for (auto until = TStopWait::Clock::now() + 10s;
             !InPpoll(waiter) && TStopWait::Clock::now() < until;)
          std::this_thread::sleep_for(1ms);
        ::kill(::getpid(), signal);
        // A signal held through the wait leaves only a Wake to end it.
        for (auto until = TStopWait::Clock::now() + 10s; !ended && TStopWait::Clock::now() < until;)
          std::this_thread::sleep_for(1ms);
        woken = !ended;
        if (woken) stop.Wake();
      });
      EXPECT_EQ(stop.Wait(), TWoken::Stop) << signal;
      ended = true;
      sender.join();
    }
    EXPECT_FALSE(woken) << "signal " << signal << " stayed blocked through the wait";
    // One still held must not reach the default action once the mask is back.
    const timespec now{};
    while (::sigtimedwait(&stops, nullptr, &now) > 0) {
    }
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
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
  // The byte was never read, so the pipe is still readable: with both ready, the wake is told
  // first.
  EXPECT_EQ(stop.WaitReadable(ends[0]), TWoken::Wake);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(StopWait, OneAtATimeAndTheFormerHandlersComeBack) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    TStopWait stop;
    // The second one fails before it installs any handler, so the first one's saved handlers stay
    // intact.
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
