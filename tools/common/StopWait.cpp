#include "tools/common/StopWait.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace tools {
namespace {

// What the signal handler touches: lock-free, and set before the handler is installed.
std::atomic<int> gEvent{-1};
std::atomic<bool> gStopped{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void Post(int fd) {
  const std::uint64_t one = 1;
  // A full counter already wakes the waiter: a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void OnStopSignal(int) {
  const int saved = errno;
  gStopped.store(true);
  if (const int fd = gEvent.load(); fd >= 0) Post(fd);
  errno = saved;
}

}  // namespace

TStopWait::TStopWait() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  int none = -1;
  if (!gEvent.compare_exchange_strong(none, fd)) {
    ::close(fd);
    throw std::logic_error("only one TStopWait may live at a time");
  }
  FEvent = fd;
  gStopped = false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &FFormerInt);
  ::sigaction(SIGTERM, &action, &FFormerTerm);
  // Blocked here and in every thread started from here on, let through only inside a wait:
  // so a stop signal reaches the waiting thread, atomically with its wait, and never a thread
  // that may not run the handler soon (ThreadSanitizer holds a signal for a thread until that
  // thread's next intercepted call, which a thread waiting on a quiet socket may never make).
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stops, &FFormerMask);
  FWaitMask = FFormerMask;
  sigdelset(&FWaitMask, SIGINT);
  sigdelset(&FWaitMask, SIGTERM);
}

TStopWait::~TStopWait() {
  // A stop signal still held comes now, to the handler, which only records it.
  ::pthread_sigmask(SIG_SETMASK, &FFormerMask, nullptr);
  ::sigaction(SIGINT, &FFormerInt, nullptr);
  ::sigaction(SIGTERM, &FFormerTerm, nullptr);
  gEvent = -1;
  ::close(FEvent);
}

void TStopWait::Wake() {
  Post(FEvent);
}

bool TStopWait::Stopped() const {
  if (gStopped.load()) return true;
  // A stop signal held while nothing waits already counts, for loops that look between waits.
  sigset_t pending;
  if (::sigpending(&pending) != 0 ||
      (sigismember(&pending, SIGINT) != 1 && sigismember(&pending, SIGTERM) != 1))
    return false;
  gStopped.store(true);
  return true;
}

TStopWait::TWoken TStopWait::Wait() {
  return WaitFor(-1, nullptr);
}

TStopWait::TWoken TStopWait::WaitUntil(Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Stopped() ? TWoken::Stop : TWoken::Deadline;
    // To the nanosecond: a paced sender waits less than a millisecond between datagrams, and
    // a wait rounded up to one would make every gap longer. ppoll never ends early.
    const auto ns = std::min<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 1'000'000'000'000);
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
    const TWoken woken = WaitFor(-1, &timeout);
    if (woken != TWoken::Deadline) return woken;
  }
}

bool TStopWait::Await(Clock::time_point deadline, const std::function<bool()>& done) {
  for (;;) {
    if (done && done()) return true;
    if (WaitUntil(deadline) != TWoken::Wake) return done && done();
  }
}

TStopWait::TWoken TStopWait::WaitReadable(int fd) {
  return WaitFor(fd, nullptr);
}

TStopWait::TWoken TStopWait::WaitFor(int fd, const timespec* timeout) {
  for (;;) {
    if (Stopped()) return TWoken::Stop;
    pollfd watched[2] = {{FEvent, POLLIN, 0}, {fd, POLLIN, 0}};
    const int ready = ::ppoll(watched, fd >= 0 ? 2 : 1, timeout, &FWaitMask);
    if (ready < 0 && errno == EINTR) continue;  // the handler ran here: look at the stop again
    if (ready < 0) throw std::system_error(errno, std::generic_category(), "ppoll");
    if (Stopped()) return TWoken::Stop;
    if (watched[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t taken = ::read(FEvent, &count, sizeof count);
      return TWoken::Wake;
    }
    if (fd >= 0 && watched[1].revents != 0) return TWoken::Readable;
    if (ready == 0) return TWoken::Deadline;
  }
}

}  // namespace tools
