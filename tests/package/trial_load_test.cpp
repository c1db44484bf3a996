// A trial runs in a child process and tells how it ended, whatever it does there: returns,
// throws, crashes, ends its process as the system loader's assertions do, or never ends.
#include "framework/packages/TrialLoad.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace skylark {
namespace {

using namespace std::chrono_literals;

TEST(TrialLoad, TellsHowTheChildEnded) {
  struct Case {
    const char* What;
    std::function<void()> Trial;
    bool Clean, Refused;
    String Why, Wrote;
  } cases[] = {
      {"returned", [] {}, true, false, "", ""},
      {"threw", [] { throw std::runtime_error("it is not a package"); }, false, true,
       "it is not a package", ""},
      {"crashed",
       [] {
         std::fputs("about to fault\n", stderr);
         ::raise(SIGSEGV);
       },
       false, false, "it crashed (signal 11, Segmentation fault)", "about to fault"},
      // What the system loader does on an inconsistency: a message, then _exit(127). Bytes of
      // the file that it quotes reach no terminal.
      {"ended its process",
       [] {
         std::fputs("Inconsistency detected by ld.so: lib\x1b[2J.so\n", stderr);
         std::fflush(stderr);
         ::_exit(127);
       },
       false, false, "it ended its process with exit status 127",
       "'Inconsistency detected by ld.so: lib'#27'[2J.so'"},
      {"aborted", [] { std::abort(); }, false, false, "it crashed (signal 6, Aborted)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const TTrialOutcome outcome = RunTrial(c.Trial);
    EXPECT_EQ(outcome.Clean, c.Clean);
    EXPECT_EQ(outcome.Refused, c.Refused);
    EXPECT_EQ(outcome.Why, c.Why);
    EXPECT_EQ(outcome.Wrote, c.Wrote);
  }
}

TEST(TrialLoad, OneThatDoesNotEndIsKilledAtItsLimitAndLeavesNoProcess) {
  const auto start = std::chrono::steady_clock::now();
  const TTrialOutcome outcome = RunTrial(
      [] {
        for (;;) ::pause();
      },
      300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(outcome.Clean);
  EXPECT_EQ(outcome.Why, "it did not end within 300 ms");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
}

TEST(TrialLoad, WhatTheTrialDoesStaysInItsProcess) {
  static int touched = 0;
  EXPECT_FALSE(InTrial());
  bool inTrial = false;
  const TTrialOutcome outcome = RunTrial([&] {
    touched = 1;
    inTrial = InTrial();
    if (!inTrial) throw std::runtime_error("not told it is a trial");
  });
  EXPECT_TRUE(outcome.Clean) << outcome.Why;
  EXPECT_EQ(touched, 0);
  EXPECT_FALSE(inTrial);
}

}  // namespace
}  // namespace skylark
