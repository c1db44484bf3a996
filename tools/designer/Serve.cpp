#include "tools/designer/Serve.h"

#include <cstdio>
#include <string>

#include "tools/common/StopWait.h"
#include "tools/designer/DesignServer.h"
#include "tools/designer/DesignSession.h"

namespace designer {

int Serve(const ServeOptions& options) {
  // Ctrl-C and SIGTERM from here on end the wait below; the server's threads, started later,
  // never take them.
  tools::TStopWait stop;

  DesignSession session(options.Package);
  DesignServer server(session, options.Form);
  server.Bind(options.Port);
  server.Start();
  std::printf("Design page: %s\n", server.Url().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "Ctrl-C stops the server.\n");

  while (stop.Wait() != tools::TStopWait::TWoken::Stop) {
  }
  server.Stop();
  if (const std::string notice = server.KeepUnsaved(); !notice.empty())
    std::fprintf(stderr, "%s\n", notice.c_str());
  return 0;
}

}  // namespace designer
