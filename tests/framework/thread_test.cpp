/*
 * Runs small threads to check the ways a TThread ends: on request, through an exception that
 * escapes, and by a release from inside its own Execute. TLoop counts rounds until it is asked to
 * stop, and can report its destruction through a flag outside the object. Terminate just asks for
 * the end, so WaitFor comes before the results are read.
 */
#include <skylark/core/TThread.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace skylark {
namespace {

using namespace std::chrono_literals;

class TLoop : public TThread {
 public:
  std::atomic<int> Rounds{0};
  std::atomic<bool>* Destroyed = nullptr;
  bool Throw = false;
  ~TLoop() override {
    // Must come first: Execute may still use Rounds, which is destroyed right after this body.
    WaitFor();
    if (Destroyed) *Destroyed = true;
  }

 protected:
  void Execute() override {
    if (Throw) throw std::runtime_error("handler failed");
    while (!Terminated()) {
      ++Rounds;
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(TThread, RunsUntilTerminatedAndWaitsForTheEnd) {
  TLoop t;
  t.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return t.Rounds > 2; }));
  t.Terminate();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.FatalException(), nullptr);
}

TEST(TThread, AnEscapingExceptionEndsTheThreadAndIsKept) {
  TLoop t;
  t.Throw = true;
  t.Start();
  t.WaitFor();
  ASSERT_NE(t.FatalException(), nullptr);
  try {
    std::rethrow_exception(t.FatalException());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "handler failed");
  }
}

class TSelfRelease : public TLoop {
 protected:
  void Execute() override {
    Release(this);  // as a handler does when it closes its own component
    Terminate();
  }
};

TEST(TThread, ReleasedFromItsOwnThreadItIsFreedOnceItEnds) {
  std::atomic<bool> destroyed{false};
  // Counted before the start, so that the same count later shows the thread itself gone, not just
  // its object.
  const int threads = test::ThreadCount();
  auto* t = new TSelfRelease;
  t->Destroyed = &destroyed;
  t->Start();
  EXPECT_TRUE(test::WaitUntil([&] { return destroyed.load(); }));
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }));
}

TEST(TThread, PriorityIsBestEffort) {
  // The priorities are set on a thread of their own, which leaves the test's thread as it was.
  std::thread([] {
    for (auto p : {TThreadPriority::tpHighest, TThreadPriority::tpIdle, TThreadPriority::tpNormal})
      EXPECT_NO_THROW(TThread::SetCurrentPriority(p));
  }).join();
}

}  // namespace
}  // namespace skylark
