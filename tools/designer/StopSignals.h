// The designer's commands that run until Ctrl-C wait for their stop signals on one thread.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace designer {

// Blocks SIGINT and SIGTERM for the calling thread and returns the set, for sigwait. Call it
// before any receive or listener thread starts: they inherit the mask, so the signals wait for
// the caller.
inline sigset_t BlockStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return stops;
}

}  // namespace designer
