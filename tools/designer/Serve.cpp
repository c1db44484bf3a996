#include "tools/designer/Serve.h"

#include <chrono>
#include <cstdio>
#include <future>

#include "tools/common/StopWait.h"
#include "tools/designer/DesignServer.h"
#include "tools/designer/DesignSession.h"

namespace designer {

int Serve(const ServeOptions& options) {
  // Before the listener and any receive thread start.
  tools::TStopWait stop;

  DesignSession session(options.Package);
  DesignServer server(session, options.Form);
  server.Bind(options.Port);
  std::printf("Design page: %s\n", server.Url().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "Ctrl-C stops the server.\n");

  auto listening = std::async(std::launch::async, [&] {
    struct WakeAtEnd {
      tools::TStopWait& Stop;
      ~WakeAtEnd() { Stop.Wake(); }
    } wake{stop};
    return server.Listen();
  });
  auto ended = [&](std::chrono::milliseconds wait) {
    return listening.wait_for(wait) == std::future_status::ready;
  };
  // However listening ends, it wakes this wait.
  stop.Await(tools::TStopWait::Clock::time_point::max(),
             [&] { return ended(std::chrono::milliseconds(0)); });
  // A stop that comes before listening has begun is lost: it is asked again until Listen
  // returns, which only such a race makes take longer than the first stop.
  do server.Stop();
  while (!ended(std::chrono::milliseconds(20)));
  return listening.get() ? 0 : 1;
}

}  // namespace designer
