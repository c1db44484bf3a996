#include "tools/designer/Serve.h"

#include <signal.h>

#include <cstdio>
#include <string>

#include "tools/designer/DesignServer.h"
#include "tools/designer/DesignSession.h"
#include "tools/designer/StopSignals.h"

namespace designer {

int Serve(const ServeOptions& options) {
  // Before the server's threads and any receive thread start: the signals wait for sigwait.
  const sigset_t stops = BlockStopSignals();

  DesignSession session(options.Package);
  DesignServer server(session, options.Form);
  server.Bind(options.Port);
  server.Start();
  std::printf("Design page: %s\n", server.Url().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "Ctrl-C stops the server.\n");

  int signal = 0;
  sigwait(&stops, &signal);
  server.Stop();
  if (const std::string notice = server.KeepUnsaved(); !notice.empty())
    std::fprintf(stderr, "%s\n", notice.c_str());
  return 0;
}

}  // namespace designer
