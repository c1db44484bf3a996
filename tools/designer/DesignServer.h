// The design page's HTTP server: the embedded page, a JSON interface over a DesignSession,
// and the datagrams of a run as Server-Sent Events.
//
// It listens on 127.0.0.1 only and answers only requests that pass its RequestGuard. The form
// file given to it is the only file it reads or writes; no request names a path. Every error
// of the session (the form reader's, a writer's, the package's) is answered as a message.
//
//   DesignServer server(session, "main.dfm");
//   int port = server.Bind(0);        // any free port
//   std::puts(server.Url().c_str());  // http://127.0.0.1:PORT/?token=...
//   server.Listen();                  // until Stop() from another thread
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tools/designer/ArrivalFeed.h"
#include "tools/designer/DesignSession.h"
#include "tools/designer/RequestGuard.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace designer {

class DesignServer {
 public:
  // Requests with a larger body are refused (413) before it is read.
  static constexpr std::size_t MaxBody = 256 * 1024;

  // Opens `formPath` in `session`: a file that does not exist starts a new form; one that does
  // not read leaves an empty form and the reader's message for the page, and Save refuses to
  // overwrite the file until a form text has been applied or the file reloaded.
  DesignServer(DesignSession& session, std::string formPath);
  ~DesignServer();
  DesignServer(const DesignServer&) = delete;
  DesignServer& operator=(const DesignServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port chosen by the system) and returns the port; throws
  // DesignError naming the port when it cannot.
  int Bind(int port);
  // http://127.0.0.1:PORT/?token=TOKEN, the page to open.
  std::string Url() const;
  // Answers requests until Stop. Returns false when the server could not listen. A Stop that
  // comes before listening has begun is lost: the caller repeats it until Listen returns.
  bool Listen();
  // From any thread: ends the event streams, stops listening, stops a run.
  void Stop();

 private:
  void Route();
  bool Guard(const httplib::Request& req, httplib::Response& res) const;
  // Runs `op` on the session under the session lock and answers what it gives, or its error.
  template <class Op>
  void Locked(httplib::Response& res, Op op);
  void Events(const httplib::Request& req, httplib::Response& res);

  void OpenFormFile();
  std::string StateJson() const;
  std::string PropertiesJson(const std::string& component) const;

  DesignSession& FSession;
  const std::string FFormPath;
  std::unique_ptr<httplib::Server> FServer;
  std::optional<RequestGuard> FGuard;
  ArrivalFeed FFeed;

  // Held around every call into the session: requests are answered on several threads.
  // Never taken by the receive threads, which only Push to the feed, so that Stop may wait
  // for them under it.
  mutable std::mutex FSessionMutex;
  std::string FLoadError;  // the form file's error while it has not been replaced
  std::string FFileText;   // the unread form file's text, for the page to correct
  std::string FLastSaved;  // a note for the page after Save
};

}  // namespace designer
