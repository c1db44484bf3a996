// The one wait of the tools for a stop: Ctrl-C (SIGINT) or SIGTERM, an event of the program's
// own (a count reached, a thread that ended), a deadline, or input on a descriptor.
//
//   tools::TStopWait stop;                     // one at a time in a process
//   // other threads call stop.Wake() after they changed what the waiting thread looks at
//   if (!stop.Await(deadline, [&] { return Done(); })) ...  // stopped, or the time is up
//
// A wait blocks in one ppoll(2) on an eventfd that the signal handler and Wake() write to, so a
// tool that waits makes no wake-ups of its own: it runs only when a signal, a Wake, the deadline
// or the input comes. A Wake is kept until a wait takes it, so one that comes between the
// caller's look at its state and its wait is not lost; the caller looks again after every wait,
// as after a condition variable's.
//
// While it lives, SIGINT and SIGTERM only set the stop. They are blocked in the thread that
// makes it and in every thread started after that, and let through only during a wait, so they
// reach the waiting thread and no other. One that comes while nothing waits is held: Stopped()
// tells it at once, and the next wait ends at once. Make it before the threads that a stop must
// not reach, and destroy it on the thread that made it: the destructor puts back the former
// mask and handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>

namespace tools {

class TStopWait {
 public:
  using Clock = std::chrono::steady_clock;
  enum class TWoken { Stop, Wake, Deadline, Readable };

  // Throws std::system_error when the eventfd cannot be made, std::logic_error when another
  // one lives.
  TStopWait();
  ~TStopWait();
  TStopWait(const TStopWait&) = delete;
  TStopWait& operator=(const TStopWait&) = delete;

  // One thread at a time waits. Each returns Stop at once once a stop signal came.
  TWoken Wait();
  TWoken WaitUntil(Clock::time_point deadline);
  // Also returns Readable when `fd` can be read without blocking (or has ended, or failed: the
  // read tells which).
  TWoken WaitReadable(int fd);
  // Waits until `done()` (asked first and after every Wake), a stop signal, or `deadline`
  // (Clock::time_point::max(): none); gives what `done()` said last. An empty `done` is never
  // done.
  bool Await(Clock::time_point deadline, const std::function<bool()>& done);

  // From any thread, also from a receive thread's handler.
  void Wake();
  // Whether SIGINT or SIGTERM came since this was made. From any thread.
  bool Stopped() const;

 private:
  // `timeout`: none waits without one.
  TWoken WaitFor(int fd, const timespec* timeout);

  int FEvent = -1;
  sigset_t FFormerMask{};
  sigset_t FWaitMask{};  // the former mask with SIGINT and SIGTERM let through
  struct sigaction FFormerInt {};
  struct sigaction FFormerTerm {};
};

}  // namespace tools
