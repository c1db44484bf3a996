/*
 * Runs a callable in a forked child and turns the way that child ends into a TTrialOutcome. Two
 * pipes join the processes: one carries a tagged report, written only after the callable has
 * returned or thrown, the other the child's standard error. The parent polls both while it watches
 * for the child's exit or the deadline, and reads the wait status only when no usable report
 * arrived.
 */
#include "framework/packages/TrialLoad.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include <skylark/core/TypeInfo.h>

namespace skylark {
namespace {

// Set in the child after the fork, so the parent's own copy stays false.
bool gInTrial = false;

// The report's first byte. After kRefused the exception's message follows, as in "Rno language
// resource module"; kClean stands alone.
constexpr char kClean = 'C';
constexpr char kRefused = 'R';
// What of the child's standard error a message shows.
constexpr std::size_t kShownErrorLength = 300;

void WriteAll(int fd, const String& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Giving up leaves the report short or empty, and the parent then goes by the wait status.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// In the child: a crash must end it with its signal, not run a handler of the parent's (a
// sanitizer's report, a tool's clean-up), nor write a core file.
void DieOfCrashes() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  sigset_t crashes;
  sigemptyset(&crashes);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
    sigaddset(&crashes, signal);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &crashes, nullptr);
}

[[noreturn]] void RunChild(const std::function<void()>& trial, int report, int errors) {
  // Set before the trial runs, since LoadPackage and UnloadPackage ask InTrial() whether to take
  // the load lock.
  gInTrial = true;
  ::dup2(errors, STDERR_FILENO);
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere >= 0) ::dup2(nowhere, STDOUT_FILENO);
  DieOfCrashes();
  String outcome(1, kClean);
  try {
    trial();
  } catch (const std::exception& e) {
    outcome = kRefused + String(e.what());
  } catch (...) {
    outcome = kRefused + String("an error that is not an exception");
  }
  WriteAll(report, outcome);
  ::_exit(0);  // nothing of the parent's runs at exit
}

// Appends what is readable on `fd` to `into`; false once it is at its end.
bool Drain(int fd, String& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is empty but still open for writing somewhere; a read of 0 is its end,
    // and any other error counts as the end too.
    return n < 0 && errno == EAGAIN;
  }
}

String SignalText(int signal) {
  const char* name = ::strsignal(signal);
  return "signal " + std::to_string(signal) + (name != nullptr ? String(", ") + name : String());
}

String Seconds(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 10000 ms gives "10 s", 1500 ms gives "1500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

bool InTrial() {
  return gInTrial;
}

TTrialOutcome RunTrial(const std::function<void()>& trial, std::chrono::milliseconds limit) {
  TTrialOutcome outcome;
  int report[2], errors[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    outcome.Why = String("no trial could be made: ") + std::strerror(errno);
    return outcome;
  }
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    outcome.Why = String("no trial could be made: ") + std::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    return outcome;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(errors[0]);
    RunChild(trial, report[1], errors[1]);
  }
  // Kept now, because the closes below may overwrite errno.
  const int forkError = errno;
  ::close(report[1]);
  ::close(errors[1]);
  if (child < 0) {
    ::close(report[0]);
    ::close(errors[0]);
    outcome.Why = String("no trial could be made: ") + std::strerror(forkError);
    return outcome;
  }
  // Drain reads until nothing is left, so on a blocking pipe it would hang while the child is
  // silent and the deadline would pass unnoticed.
  for (int fd : {report[0], errors[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // Read until the child has ended: a process that it started may hold the pipes for longer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  String said, wrote;
  bool timedOut = false;
  int status = 0;
  bool waited = false;
  for (;;) {
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    // 0 means the child still runs. An error such as ECHILD, when the process ignores SIGCHLD,
    // leaves no status to read, so waited stays false and only the report can tell the outcome.
    if (ended == child || (ended < 0 && errno != EINTR)) {
      waited = ended == child;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      ::kill(child, SIGKILL);
      // Reaps the killed child, which would otherwise remain as a zombie.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd fds[2] = {{report[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    // Short waits: the child's end shows in waitpid, not on the pipes.
    ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 20)));
    // Emptied on every round: a child that fills a pipe blocks in its write and would run into the
    // limit.
    Drain(report[0], said);
    Drain(errors[0], wrote);
  }
  // Takes what the child wrote between the last round and its end, often the report itself.
  Drain(report[0], said);
  Drain(errors[0], wrote);
  ::close(report[0]);
  ::close(errors[0]);

  // A report from a child that had to be killed at the limit does not count.
  if (!timedOut && !said.empty() && said[0] == kClean) {
    outcome.Clean = true;
    return outcome;
  }
  if (!timedOut && !said.empty() && said[0] == kRefused) {
    outcome.Refused = true;
    outcome.Why = said.substr(1);
    return outcome;
  }
  if (timedOut)
    outcome.Why = "it did not end within " + Seconds(limit);
  else if (waited && WIFSIGNALED(status))
    outcome.Why = "it crashed (" + SignalText(WTERMSIG(status)) + ")";
  else if (waited && WIFEXITED(status))
    outcome.Why = "it ended its process with exit status " + std::to_string(WEXITSTATUS(status));
  else
    outcome.Why = "its process ended without telling how";
  const String shown = Trim(wrote);
  if (!shown.empty()) outcome.Wrote = ShownText(shown, kShownErrorLength);
  return outcome;
}

}  // namespace skylark
