#include "tools/designer/Serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "tools/designer/DesignServer.h"
#include "tools/designer/DesignSession.h"

namespace designer {

int Serve(const ServeOptions& options) {
  // Every thread started from here on inherits the mask, so the signals wait for sigwait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  DesignSession session(options.Package);
  DesignServer server(session, options.Form);
  server.Bind(options.Port);
  std::printf("Design page: %s\n", server.Url().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "Ctrl-C stops the server.\n");

  bool listened = true;
  std::thread listener([&] {
    listened = server.Listen();
    // However listening ended, wake the wait below.
    kill(getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&stops, &signal);
  server.Stop();
  listener.join();
  return listened ? 0 : 1;
}

}  // namespace designer
