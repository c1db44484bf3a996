/*
 * Runs the line reader on a real pipe while a second thread writes, closes, wakes or signals, so
 * that Next has to wait for its input. Both tests join that thread before the pipe and the stop
 * object it uses go out of scope.
 */
#include "tools/mcast/InputLines.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <thread>
#include <vector>

namespace mcast {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int Read = -1, Write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    Read = ends[0];
    Write = ends[1];
  }
  ~Pipe() {
    ::close(Read);
    if (Write >= 0) ::close(Write);
  }
  void Put(const std::string& text) {
    ASSERT_EQ(::write(Write, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void End() {
    ::close(Write);
    // Marks the end as closed, so the destructor does not close a descriptor number that may by
    // then belong to something else.
    Write = -1;
  }
};

TEST(InputLines, EveryLineAsWrittenThenTheEnd) {
  tools::TStopWait stop;
  Pipe input;
  // A line longer than one read, an empty one, and a last one without a line feed.
  const std::string longLine(10000, 'x');
  // These 10008 bytes are written before anyone reads, so they must fit in the pipe's buffer or
  // the test would block here.
  input.Put("one\n" + longLine + "\n\nla");
  std::thread rest([&] {
    std::this_thread::sleep_for(10ms);
    input.Put("st");
    input.End();
  });
  TInputLines lines(input.Read, stop);
  std::vector<std::string> got;
  for (std::string line; lines.Next(line);) got.push_back(line);
  rest.join();
  EXPECT_EQ(got, (std::vector<std::string>{"one", longLine, "", "last"}));
  std::string line;
  EXPECT_FALSE(lines.Next(line));
}

TEST(InputLines, AStopOrAnInterruptionEndsTheWaitForALine) {
  for (bool bySignal : {true, false}) {
    tools::TStopWait stop;
    Pipe input;  // open and silent
    std::thread other([&] {
      std::this_thread::sleep_for(20ms);
      stop.Wake();  // not asked to end: the wait goes on
      std::this_thread::sleep_for(20ms);
      if (bySignal)
        ::kill(::getpid(), SIGINT);
      else
        stop.Wake();
    });
    int wakes = 0;
    TInputLines lines(input.Read, stop);
    std::string line;
    // The callback turns the first wake down (1 == 2 is false) and accepts the second. With SIGINT
    // the wait must end without asking it again, so the count stays at 1.
    EXPECT_FALSE(lines.Next(line, [&] { return ++wakes == 2; }));
    other.join();
    EXPECT_EQ(wakes, bySignal ? 1 : 2);
    EXPECT_EQ(stop.Stopped(), bySignal);
  }
}

}  // namespace
}  // namespace mcast
