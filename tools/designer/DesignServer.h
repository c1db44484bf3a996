// The design page's HTTP server: the embedded page, a JSON interface over a DesignSession,
// and the datagrams of a run as Server-Sent Events.
//
// It listens on 127.0.0.1 only and answers only requests that pass its RequestGuard. The form
// file given to it is the only file it reads or writes; no request names a path. Every error
// of the session (the form reader's, a writer's, the package's) is answered as a message.
//
// No local program can stall it: connections wait on an event loop, not on a thread each
// (HttpDaemon); one that sends nothing for IdleSeconds is closed, and one whose request is not
// whole within RequestSeconds too; one that has not shown the token within TrustSeconds is
// closed, and those without it hold a quarter of the connections at most, so that the page's
// own always get in; an event stream holds no thread while it waits; a body over MaxBody is
// refused as soon as the cap is passed.
//
//   DesignServer server(session, "main.dfm");
//   int port = server.Bind(0);        // any free port
//   server.Start();                   // answers on its own threads
//   std::puts(server.Url().c_str());  // http://127.0.0.1:PORT/?token=...
//   ...
//   server.Stop();                    // from any thread, a signal's waiter too
//   std::string notice = server.KeepUnsaved();  // once stopped: where unsaved edits went
//
// Several pages may edit at once. Every answer carries the state's version and what changed
// since the version that the page gave (PageView); an edit made on a version of the form that
// has changed since where the edit touches it is refused (409) with a message. Edits are kept
// for undo and redo (EditHistory), each with the tab or program that made it; every tab sees
// that list, and may step back through it. An edit may set a property on several components,
// delete several, or paste objects of a form text (copy, paste and duplicate), as one edit.
//
// Other programs may edit the form file meanwhile (`designer set`, an editor). The server
// knows the file as it read or wrote it (FormFileState: which file, its size, time and a hash
// of its bytes), looks at it twice a second, and tells every page of a change at once
// ("main.dfm changed on disk"). Save never writes over a change that it has not shown: it is
// refused (409) until the page reloads the file or saves again with the change's number (Keep
// mine). Every read and save of the file holds its FormLock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/Json.h"
#include "tools/designer/ArrivalFeed.h"
#include "tools/designer/DesignSession.h"
#include "tools/designer/EditHistory.h"
#include "tools/designer/FormFileState.h"
#include "tools/designer/HttpDaemon.h"
#include "tools/designer/PageView.h"
#include "tools/designer/RequestGuard.h"

namespace designer {

using tools::JsonObject;

class DesignServer {
 public:
  // Requests with a larger body are refused (413) before the rest of it is read.
  static constexpr std::size_t MaxBody = 256 * 1024;
  // A connection that sends nothing for this long is closed.
  static constexpr unsigned IdleSeconds = 5;
  // How often the form file is looked at for a change of another program's.
  static constexpr std::chrono::milliseconds WatchEvery{500};
  // A request that is not whole this long after its connection opened (or after the answer
  // before it) has its connection closed, however often it sends a byte.
  static constexpr unsigned RequestSeconds = 10;
  // A connection that has not shown this session's token in a request this long after it
  // opened is closed; a quarter of the connections at most are open without it.
  static constexpr unsigned TrustSeconds = 2;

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
  // Starts answering on the bound port, on threads of the server's own; throws DesignError
  // when it cannot.
  void Start();
  // From any thread but the server's, any number of times, before or after Start: ends the
  // event streams and stops answering. The destructor stops a run as well.
  void Stop();
  // After Stop: where the form has changes that its file does not hold, writes them to a new
  // file beside it (FORM.unsaved, or FORM.unsaved-2 and on when that exists) and says so in a
  // sentence, or says that they were lost when it cannot. Empty when nothing was unsaved.
  std::string KeepUnsaved();

 private:
  using Route = std::function<HttpReply(const HttpRequest&)>;
  void AddRoutes();
  std::optional<HttpReply> Admit(const HttpRequest& req) const;
  HttpReply Answer(const HttpRequest& req);
  // Runs `op` on the session under the session lock and answers what it gives, or its error.
  template <class Op>
  HttpReply Locked(Op op);

  // Reads the form file into the session, under its lock, and keeps its state as read.
  void ReadFormFile();
  void OpenFormFile();
  // Under the session lock: takes `now`, the file's state, against the state that the form
  // holds; a change not seen before is counted and told to every page. True when the file
  // holds what the form was read from or written to.
  bool NoteDisk(const FormFileState& now);
  // Looks at the form file every WatchEvery until Stop.
  void Watch();
  PageView::Notes Notes(std::vector<std::string> warnings = {}) const;
  // Counts a change of the form or of the run (PageView::Record) and wakes the event streams,
  // which tell every page of the new version. Under the session lock.
  void Publish(const EditEffect& effect, PageView::Run run);
  // An answer to a request that carried the page's `version` (or none: 0): the changes since.
  HttpReply Changes(const HttpRequest& req, JsonObject answer,
                    std::vector<std::string> warnings = {});
  // Runs an edit of the components `touched` (nullopt: the whole form) under the session lock,
  // refusing it when the page's version is stale, then counts it and answers the changes.
  template <class Op>
  HttpReply Edit(const HttpRequest& req, std::optional<std::vector<std::string>> touched, Op op);
  // Who sends the request, as the history tells it: "tab 2" for the page's tab that gives
  // "tab", else "a program" with the first word of its User-Agent. Under the session lock.
  std::string AuthorOf(const HttpRequest& req);

  DesignSession& FSession;
  const std::string FFormPath;
  std::optional<RequestGuard> FGuard;
  ArrivalFeed FFeed;
  std::map<std::string, Route> FRoutes;  // by "METHOD /path"

  // Held around every call into the session: requests are answered on several threads.
  // Never taken by the receive threads, which only Push to the feed, so that Stop may wait
  // for them under it.
  mutable std::mutex FSessionMutex;
  std::string FLoadError;  // the form file's error while it has not been replaced
  std::string FFileText;   // the unread form file's text, for the page to correct
  std::string FLastSaved;  // a note for the page after Save
  // The form file as the form was read from it or written to it; its state once it changed
  // since, and how many changes were seen (Keep mine names the one that the page showed).
  FormFileState FKnown;
  std::optional<FormFileState> FOnDisk;
  std::uint64_t FDiskChanges = 0;
  EditHistory FHistory;
  std::map<std::string, std::size_t> FTabs;  // each tab's number, by the id that it gives
  PageView FView;
  // Last: stopped first, while what their threads use is still there.
  HttpDaemon FDaemon;
  std::mutex FWatchMutex;
  std::condition_variable FWatchWake;
  bool FWatching = false;
  std::thread FWatcher;
};

}  // namespace designer
