// HTTP on 127.0.0.1 for the design page, through libmicrohttpd's event loop: a few threads
// each wait on many connections at once, so no connection holds a thread.
//
// What a caller may rely on:
// - A connection that sends nothing for IdleSeconds is closed, whatever it has sent before;
//   an event stream is never idle, since it writes at least once a second.
// - A request that is not whole (headers and body) RequestSeconds after its connection opened,
//   or after the connection's request before it was answered, is cut off: its connection is
//   shut, so that a client that sends a byte now and then cannot hold a connection for ever.
// - A connection is trusted once Admit has let one of its requests through. One that is not
//   trusted TrustSeconds after it opened is shut, and at most Untrusted connections are open
//   untrusted at once: one more shuts the oldest silent one (no request begun, nothing
//   unread), or the oldest of all where none is silent. So clients that cannot pass Admit
//   hold a few connections, briefly, and never the room of those that can; a new connection
//   always gets in and has its chance to be trusted.
// - A request is answered only when it is whole and its body fits in MaxBody, however it is
//   sent (a declared length or chunks): a longer body is refused with 413 as soon as the cap
//   is passed, and the connection is closed without reading the rest.
// - Admit sees every request once its headers are whole, before any of its body is read; a
//   reply from it refuses the request unread.
// - Answer runs on one of the server's threads, never two at once for one connection; a
//   long Answer delays the other connections of that thread only.
// - A stream reply holds no thread while it waits: its source is asked again when its wait
//   ends or Wake is called. Stop ends every stream and returns once no thread of the server
//   runs any callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace designer {

using Clock = std::chrono::steady_clock;

struct HttpRequest {
  std::string Method;  // "GET", "POST", ...; HEAD is answered as GET without the body
  std::string Path;    // decoded, without the query
  std::vector<std::pair<std::string, std::string>> Headers, Query, Form;  // Form: a form body
  std::string Body;

  // The first header of that name (any case), or "".
  std::string Header(const std::string& name) const;
  // A field of the query or, after it, of a form body; null when there is none.
  const std::string* Param(const std::string& name) const;
};

// What a stream's source did when asked: wrote something, has nothing until `Until` (or until
// Wake, when `OnWake`), or is over.
struct StreamStep {
  enum Kind { Wrote, Wait, End } What;
  Clock::time_point Until{};
  bool OnWake = false;
};
// Appends what is due at `now` to `out`.
using StreamSource = std::function<StreamStep(std::string& out, Clock::time_point now)>;

struct HttpReply {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  StreamSource Stream;  // when set, the body is this stream instead of Body
};

class HttpDaemon {
 public:
  struct Limits {
    std::size_t MaxBody;
    unsigned IdleSeconds;
    unsigned RequestSeconds;  // for a request to become whole
    unsigned TrustSeconds;    // for a connection to have a request admitted
    unsigned Connections;     // open at once, in all
    unsigned Untrusted;       // open at once without a request admitted (1 at least)
    unsigned Threads;
  };
  struct Handlers {
    std::function<std::optional<HttpReply>(const HttpRequest&)> Admit;  // Body still empty
    std::function<HttpReply(const HttpRequest&)> Answer;
    // A refusal of the server's own (413), in the form that the application's refusals take.
    std::function<HttpReply(int status, const std::string& message)> Refusal;
  };

  // `headers` go with every reply.
  HttpDaemon(Limits limits, std::vector<std::pair<std::string, std::string>> headers,
             Handlers handlers);
  ~HttpDaemon();
  HttpDaemon(const HttpDaemon&) = delete;
  HttpDaemon& operator=(const HttpDaemon&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port chosen by the system) and returns the port;
  // throws std::system_error naming the address when it cannot. Without SO_REUSEPORT, so that
  // a second server on a port in use fails rather than shares its connections.
  int Bind(int port);
  // Starts answering on the bound port (once; again does nothing); throws std::runtime_error
  // when it cannot.
  void Start();
  // From any thread: streams that wait for news ask their sources again.
  void Wake();
  // From any thread but the server's own, any number of times; also done by the destructor.
  void Stop();

  // Used by the library's callbacks (HttpDaemon.cpp); not for callers.
  struct Stream;
  struct Exchange;

 private:
  void Wakes();
  void CutsOff();
  // The requests of connections that are not whole yet: kept by the library's connection
  // callbacks, read by the thread that cuts off the late ones.
  void Opened(MHD_Connection* connection);
  void Closed(MHD_Connection* connection);
  void Arrived(MHD_Connection* connection, bool whole);
  void Admitted(MHD_Connection* connection);
  // Shuts the connection's socket, under FArrivalsMutex: the library then closes it itself.
  void Cut(MHD_Connection* connection);
  // The connection to cut when those not trusted are over their cap, under FArrivalsMutex.
  MHD_Connection* CrowdedOut() const;
  void Begun(MHD_Connection* connection);
  long Read(const std::shared_ptr<Stream>& stream, char* buffer, std::size_t max);
  void Queue(MHD_Connection* connection, HttpReply reply);
  void DropTooLarge(MHD_Connection* connection, const HttpReply& reply);
  bool Handle(MHD_Connection* connection, Exchange& exchange, const char* upload,
              std::size_t* uploadSize);

  const Limits FLimits;
  const std::vector<std::pair<std::string, std::string>> FHeaders;
  const Handlers FHandlers;
  int FListener = -1;
  MHD_Daemon* FDaemon = nullptr;

  // Streams that wait, each suspended in the library until the waker thread resumes it.
  std::mutex FStreamsMutex;
  std::condition_variable FStreamsChanged;
  std::list<std::shared_ptr<Stream>> FWaiting;
  unsigned long FWakes = 0;  // Wake calls so far
  bool FStopping = false;
  std::thread FWaker;
  std::mutex FStopMutex;  // one Stop at a time

  // Connections by their request: its socket, since when it is awaited, whether it is whole;
  // when the connection opened and whether it is trusted. Under FArrivalsMutex alone, which is
  // never held across a call into the library, so that the library's callbacks may take it
  // whatever locks of its own they run under.
  struct Arrival {
    int Socket;
    Clock::time_point Since;
    Clock::time_point Opened;
    bool Whole = false;
    bool Trusted = false;
    bool Cut = false;
    bool Speaking = false;                               // a request begun and not ended
    std::list<MHD_Connection*>::iterator InUntrusted{};  // while not trusted and not cut
  };
  std::mutex FArrivalsMutex;
  std::condition_variable FArrivalsChanged;
  std::unordered_map<MHD_Connection*, Arrival> FArrivals;
  std::list<MHD_Connection*> FUntrusted;                  // the oldest first
  Clock::time_point FNextCut = Clock::time_point::max();  // when the cutter wakes next
  bool FArrivalsStopping = false;
  std::thread FCutter;

  friend struct HttpCallbacks;
};

}  // namespace designer
