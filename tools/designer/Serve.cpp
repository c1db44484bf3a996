#include "tools/designer/Serve.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/designer/DesignServer.h"
#include "tools/designer/DesignSession.h"
#include "tools/designer/StopSignals.h"

namespace designer {

int Serve(const ServeOptions& options) {
  // Before the listener and any receive thread start: the signals wait for sigwait.
  const sigset_t stops = BlockStopSignals();

  DesignSession session(options.Package);
  DesignServer server(session, options.Form);
  server.Bind(options.Port);
  std::printf("Design page: %s\n", server.Url().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "Ctrl-C stops the server.\n");

  bool listened = true;
  std::atomic<bool> finished{false};
  std::thread listener([&] {
    listened = server.Listen();
    finished = true;
    // However listening ended, wake the wait below.
    kill(getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&stops, &signal);
  // A stop that comes before the listener has started listening does nothing: ask again.
  while (!finished) {
    server.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  listener.join();
  return listened ? 0 : 1;
}

}  // namespace designer
