// A trial load: code that may crash the process (loading a package or a language module that
// no header check can vet) run first in a short-lived child process, where a crash, an
// assertion of the system loader or a hang harms nothing.
#pragma once

#include <chrono>
#include <functional>

#include <skylark/core/String.h>

namespace skylark {

// How long a trial may take before its process is ended.
inline constexpr std::chrono::milliseconds kTrialLimit{10000};

struct TTrialOutcome {
  // `trial` returned in the child.
  bool Clean = false;
  // It threw there: Why is the message.
  bool Refused = false;
  // Otherwise why it did not end cleanly, a phrase: "it crashed (signal 11, Segmentation
  // fault)", "it ended its process with exit status 127", "it did not end within 10 s".
  String Why;
  // What the child wrote on its standard error, when it did not end cleanly: in form notation
  // where it holds anything but printable ASCII, cut short ("Inconsistency detected by
  // ld.so: dl-version.c: 205: ..."). Empty when it wrote nothing.
  String Wrote;
};

// Runs `trial` in a child process of this one (fork) and tells how it ended. The child's
// standard output goes nowhere and its standard error is kept for Why; crash signals end it
// with no core file, whatever handlers this process has. It leaves no process behind: one
// that has not ended by `limit` is killed. Call it from the thread that needs the outcome;
// the child holds only that thread, so `trial` must take no lock that another may hold.
TTrialOutcome RunTrial(const std::function<void()>& trial,
                       std::chrono::milliseconds limit = kTrialLimit);

// Whether this process is the child of a trial.
bool InTrial();

}  // namespace skylark
