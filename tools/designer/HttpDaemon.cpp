#include "tools/designer/HttpDaemon.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace designer {

std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : Headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

const std::string* HttpRequest::Param(const std::string& name) const {
  for (const auto* fields : {&Query, &Form})
    for (const auto& [key, value] : *fields)
      if (key == name) return &value;
  return nullptr;
}

struct HttpDaemon::Exchange {
  HttpRequest Request;
  bool Started = false;  // the headers have been taken
  bool Replied = false;  // a reply is queued; the rest of the body is not read
};

struct HttpDaemon::Stream {
  HttpDaemon* Daemon;
  StreamSource Source;
  MHD_Connection* Connection;
  std::string Pending;  // written by the source, not yet handed to the library
  std::size_t Offset = 0;
  bool Ending = false;
  // While it waits, under FStreamsMutex.
  Clock::time_point Until;
  bool OnWake = false;
  unsigned long WakesSeen = 0;
};

// The library's C callbacks, each handing over to the daemon or the stream it was given.
struct HttpCallbacks {
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload,
                           std::size_t* uploadSize, void** context) {
    auto& daemon = *static_cast<HttpDaemon*>(cls);
    if (*context == nullptr) {
      auto* exchange = new HttpDaemon::Exchange;
      exchange->Request.Method = method;
      exchange->Request.Path = url;
      *context = exchange;
    }
    auto& exchange = *static_cast<HttpDaemon::Exchange*>(*context);
    return daemon.Handle(connection, exchange, upload, uploadSize) ? MHD_YES : MHD_NO;
  }

  static void Completed(void* cls, MHD_Connection* connection, void** context,
                        MHD_RequestTerminationCode) {
    delete static_cast<HttpDaemon::Exchange*>(*context);
    *context = nullptr;
    // A connection kept open awaits its next request from now.
    static_cast<HttpDaemon*>(cls)->Arrived(connection, false);
  }

  // The library has read a request line: from here the connection is speaking, even while
  // none of its bytes wait unread. The result is the request's first context, which Access
  // makes.
  static void* Begun(void* cls, const char*, MHD_Connection* connection) {
    static_cast<HttpDaemon*>(cls)->Begun(connection);
    return nullptr;
  }

  static void Connection(void* cls, MHD_Connection* connection, void**,
                         MHD_ConnectionNotificationCode code) {
    auto& daemon = *static_cast<HttpDaemon*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
      daemon.Opened(connection);
    else
      daemon.Closed(connection);
  }

  static MHD_Result Collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(
        key, value ? value : "");
    return MHD_YES;
  }

  static MHD_Result Field(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                          const char*, const char* data, std::uint64_t offset, std::size_t size) {
    auto& fields = *static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    // A long value comes in pieces, each with its offset.
    if (offset == 0 || fields.empty()) fields.emplace_back(key, "");
    fields.back().second.append(data, size);
    return MHD_YES;
  }

  static ssize_t Read(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto& stream = *static_cast<std::shared_ptr<HttpDaemon::Stream>*>(cls);
    return static_cast<ssize_t>(stream->Daemon->Read(stream, buffer, max));
  }

  static void Free(void* cls) { delete static_cast<std::shared_ptr<HttpDaemon::Stream>*>(cls); }
};

HttpDaemon::HttpDaemon(Limits limits, std::vector<std::pair<std::string, std::string>> headers,
                       Handlers handlers)
    : FLimits(limits), FHeaders(std::move(headers)), FHandlers(std::move(handlers)) {}

HttpDaemon::~HttpDaemon() {
  Stop();
}

int HttpDaemon::Bind(int port) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket for " + where);
  // SO_REUSEADDR only lets a restarted server bind past connections in TIME_WAIT.
  int yes = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Cannot listen on " + where);
  }
  FListener = fd;
  return ntohs(address.sin_port);
}

void HttpDaemon::Start() {
  if (FDaemon != nullptr) return;
  if (FListener < 0) throw std::runtime_error("The server is not bound.");
  FDaemon =
      MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
                       nullptr, &HttpCallbacks::Access, this, MHD_OPTION_LISTEN_SOCKET, FListener,
                       MHD_OPTION_THREAD_POOL_SIZE, FLimits.Threads, MHD_OPTION_CONNECTION_TIMEOUT,
                       FLimits.IdleSeconds, MHD_OPTION_CONNECTION_LIMIT, FLimits.Connections,
                       MHD_OPTION_NOTIFY_COMPLETED, &HttpCallbacks::Completed, this,
                       MHD_OPTION_NOTIFY_CONNECTION, &HttpCallbacks::Connection, this,
                       MHD_OPTION_URI_LOG_CALLBACK, &HttpCallbacks::Begun, this, MHD_OPTION_END);
  if (FDaemon == nullptr) throw std::runtime_error("The server cannot start its threads.");
  FWaker = std::thread([this] { Wakes(); });
  FCutter = std::thread([this] { CutsOff(); });
}

void HttpDaemon::Opened(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  const auto now = Clock::now();
  bool sooner;
  {
    std::lock_guard lock(FArrivalsMutex);
    Arrival& arrival = FArrivals[connection];
    arrival = {info->connect_fd, now, now};
    arrival.InUntrusted = FUntrusted.insert(FUntrusted.end(), connection);
    // The new one is kept, so that a client that can pass Admit always gets in, however many
    // others open and hold connections.
    if (FUntrusted.size() > std::max(FLimits.Untrusted, 1u)) Cut(CrowdedOut());
    // Deadlines only grow but for the first one of a new connection, which may come before
    // the cutter's next wake: it is woken only then, not for every connection.
    sooner = now + std::chrono::seconds(FLimits.TrustSeconds) < FNextCut;
  }
  if (sooner) FArrivalsChanged.notify_all();
}

void HttpDaemon::Closed(MHD_Connection* connection) {
  // The library closes the socket after this returns: the cutter, which shuts sockets under
  // the same lock, never shuts one that another connection has been given since.
  std::lock_guard lock(FArrivalsMutex);
  auto it = FArrivals.find(connection);
  if (it == FArrivals.end()) return;
  if (!it->second.Trusted && !it->second.Cut) FUntrusted.erase(it->second.InUntrusted);
  FArrivals.erase(it);
}

void HttpDaemon::Cut(MHD_Connection* connection) {
  Arrival& arrival = FArrivals.at(connection);
  if (arrival.Cut) return;
  // The library sees the end of the stream and closes the connection itself.
  ::shutdown(arrival.Socket, SHUT_RDWR);
  if (!arrival.Trusted) FUntrusted.erase(arrival.InUntrusted);
  arrival.Cut = true;
}

MHD_Connection* HttpDaemon::CrowdedOut() const {
  // The oldest that is silent: no request begun and nothing waiting to be read. It has had the
  // longest chance. One whose bytes wait unread, or whose request the library has begun to
  // read, may be the page's own, which needs only to be read to be trusted; while others open
  // connections by the thousand, more than the cap can be accepted before it is read. Where
  // every one speaks, the oldest. The newest is never looked at: its request may not have come
  // yet.
  for (auto it = FUntrusted.begin(); std::next(it) != FUntrusted.end(); ++it) {
    const Arrival& arrival = FArrivals.at(*it);
    if (arrival.Speaking) continue;
    char byte;
    if (::recv(arrival.Socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return *it;
  }
  return FUntrusted.front();
}

void HttpDaemon::Begun(MHD_Connection* connection) {
  std::lock_guard lock(FArrivalsMutex);
  auto it = FArrivals.find(connection);
  if (it != FArrivals.end()) it->second.Speaking = true;
}

void HttpDaemon::Arrived(MHD_Connection* connection, bool whole) {
  bool sooner;
  {
    std::lock_guard lock(FArrivalsMutex);
    auto it = FArrivals.find(connection);
    if (it == FArrivals.end()) return;
    // A request that ended leaves its connection silent until the next one begins.
    if (!whole) it->second.Speaking = false;
    if (it->second.Whole == whole) return;
    it->second.Whole = whole;
    if (whole) return;  // Since counts only for a request still awaited
    it->second.Since = Clock::now();
    sooner = it->second.Since + std::chrono::seconds(FLimits.RequestSeconds) < FNextCut;
  }
  if (sooner) FArrivalsChanged.notify_all();
}

void HttpDaemon::Admitted(MHD_Connection* connection) {
  std::lock_guard lock(FArrivalsMutex);
  auto it = FArrivals.find(connection);
  if (it == FArrivals.end() || it->second.Trusted || it->second.Cut) return;
  FUntrusted.erase(it->second.InUntrusted);
  it->second.Trusted = true;
}

void HttpDaemon::CutsOff() {
  const auto request = std::chrono::seconds(FLimits.RequestSeconds);
  const auto trust = std::chrono::seconds(FLimits.TrustSeconds);
  std::unique_lock lock(FArrivalsMutex);
  while (!FArrivalsStopping) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [connection, arrival] : FArrivals) {
      if (arrival.Cut) continue;
      auto due = arrival.Whole ? Clock::time_point::max() : arrival.Since + request;
      if (!arrival.Trusted) due = std::min(due, arrival.Opened + trust);
      if (now >= due)
        Cut(connection);
      else
        next = std::min(next, due);
    }
    FNextCut = next;
    if (next == Clock::time_point::max())
      FArrivalsChanged.wait(lock);
    else
      FArrivalsChanged.wait_until(lock, next);
  }
}

void HttpDaemon::Wake() {
  {
    std::lock_guard lock(FStreamsMutex);
    ++FWakes;
  }
  FStreamsChanged.notify_all();
}

void HttpDaemon::Stop() {
  std::lock_guard stopLock(FStopMutex);
  {
    std::lock_guard lock(FStreamsMutex);
    FStopping = true;
    // The library must not be stopped with a connection suspended: each stream ends when
    // resumed, since its source is no longer asked.
    for (const auto& stream : FWaiting) MHD_resume_connection(stream->Connection);
    FWaiting.clear();
  }
  FStreamsChanged.notify_all();
  if (FWaker.joinable()) FWaker.join();
  {
    std::lock_guard lock(FArrivalsMutex);
    FArrivalsStopping = true;
  }
  FArrivalsChanged.notify_all();
  if (FCutter.joinable()) FCutter.join();
  if (FDaemon != nullptr) {
    // Closes every connection and the listening socket.
    MHD_stop_daemon(FDaemon);
    FDaemon = nullptr;
  } else if (FListener >= 0) {
    ::close(FListener);
  }
  FListener = -1;
}

void HttpDaemon::Wakes() {
  std::unique_lock lock(FStreamsMutex);
  while (!FStopping) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto it = FWaiting.begin(); it != FWaiting.end();) {
      Stream& stream = **it;
      if (now >= stream.Until || (stream.OnWake && stream.WakesSeen != FWakes)) {
        MHD_resume_connection(stream.Connection);
        it = FWaiting.erase(it);
      } else {
        next = std::min(next, stream.Until);
        ++it;
      }
    }
    if (next == Clock::time_point::max())
      FStreamsChanged.wait(lock);
    else
      FStreamsChanged.wait_until(lock, next);
  }
}

long HttpDaemon::Read(const std::shared_ptr<Stream>& held, char* buffer, std::size_t max) {
  Stream& stream = *held;
  for (;;) {
    if (stream.Offset < stream.Pending.size()) {
      std::size_t n = std::min(max, stream.Pending.size() - stream.Offset);
      std::memcpy(buffer, stream.Pending.data() + stream.Offset, n);
      stream.Offset += n;
      return static_cast<long>(n);
    }
    stream.Pending.clear();
    stream.Offset = 0;
    if (stream.Ending) return MHD_CONTENT_READER_END_OF_STREAM;
    unsigned long wakes;
    {
      std::lock_guard lock(FStreamsMutex);
      if (FStopping) return MHD_CONTENT_READER_END_OF_STREAM;
      wakes = FWakes;
    }
    StreamStep step;
    try {
      step = stream.Source(stream.Pending, Clock::now());
    } catch (...) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (step.What == StreamStep::End) {
      stream.Ending = true;  // after what it wrote last
      continue;
    }
    if (step.What == StreamStep::Wrote && !stream.Pending.empty()) continue;

    std::unique_lock lock(FStreamsMutex);
    if (FStopping) return MHD_CONTENT_READER_END_OF_STREAM;
    // News came while the source looked: look again rather than miss it.
    if (step.OnWake && wakes != FWakes) continue;
    stream.Until = step.Until;
    stream.OnWake = step.OnWake;
    stream.WakesSeen = wakes;
    MHD_suspend_connection(stream.Connection);
    FWaiting.push_back(held);
    lock.unlock();
    FStreamsChanged.notify_all();
    // Nothing now: the library asks again once the waker thread resumes the connection.
    return 0;
  }
}

bool HttpDaemon::Handle(MHD_Connection* connection, Exchange& exchange, const char* upload,
                        std::size_t* uploadSize) {
  HttpRequest& request = exchange.Request;
  if (exchange.Replied) {
    *uploadSize = 0;
    return true;
  }
  const auto tooLarge = [&] {
    return FHandlers.Refusal(
        413, "The request body is larger than " + std::to_string(FLimits.MaxBody / 1024) + " KiB.");
  };

  if (!exchange.Started) {
    // The headers are whole; nothing of the body has been read.
    exchange.Started = true;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &HttpCallbacks::Collect,
                              &request.Headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &HttpCallbacks::Collect,
                              &request.Query);
    // The library has checked that a declared length is a number; one too large to hold is
    // over the cap too.
    const std::string declared = request.Header("Content-Length");
    unsigned long long length = 0;
    bool over = !declared.empty() &&
                (std::from_chars(declared.data(), declared.data() + declared.size(), length).ec !=
                     std::errc() ||
                 length > FLimits.MaxBody);
    std::optional<HttpReply> refusal = over ? tooLarge() : FHandlers.Admit(request);
    if (!refusal) Admitted(connection);
    if (refusal) {
      Queue(connection, std::move(*refusal));
      exchange.Replied = true;
    }
    return true;
  }

  if (*uploadSize != 0) {
    if (*uploadSize > FLimits.MaxBody - request.Body.size()) {
      // Chunks: the cap is found passed only here, where the library takes no reply.
      DropTooLarge(connection, tooLarge());
      return false;
    }
    request.Body.append(upload, *uploadSize);
    *uploadSize = 0;
    return true;
  }

  // The request is whole.
  if (MHD_PostProcessor* form =
          MHD_create_post_processor(connection, 4096, &HttpCallbacks::Field, &request.Form)) {
    MHD_Result parsed = MHD_post_process(form, request.Body.data(), request.Body.size());
    MHD_destroy_post_processor(form);
    if (parsed != MHD_YES) {
      Queue(connection, FHandlers.Refusal(400, "The request's form fields do not read."));
      exchange.Replied = true;
      return true;
    }
  }
  HttpReply reply;
  try {
    reply = FHandlers.Answer(request);
  } catch (const std::exception& e) {
    reply = FHandlers.Refusal(500, e.what());
  }
  Queue(connection, std::move(reply));
  exchange.Replied = true;
  return true;
}

void HttpDaemon::DropTooLarge(MHD_Connection* connection, const HttpReply& reply) {
  // The library (0.9.75) takes a reply only before the body or after all of it; the one
  // thing it offers here is to drop the connection. So the reply goes straight out on the
  // socket, whole and small enough for its send buffer, before the connection is dropped.
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  std::string text = "HTTP/1.1 413 Payload Too Large\r\n";
  for (const auto& [name, value] : FHeaders) text += name + ": " + value + "\r\n";
  text += "Content-Type: " + reply.ContentType +
          "\r\nContent-Length: " + std::to_string(reply.Body.size()) +
          "\r\nConnection: close\r\n\r\n" + reply.Body;
  // A peer that does not read loses the reply; nothing waits for it.
  (void)::send(info->connect_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(info->connect_fd, SHUT_WR);
}

void HttpDaemon::Queue(MHD_Connection* connection, HttpReply reply) {
  // Answered (or refused before its body): the request is no longer awaited.
  Arrived(connection, true);
  MHD_Response* response;
  if (reply.Stream) {
    auto stream = std::make_shared<Stream>();
    stream->Daemon = this;
    stream->Source = std::move(reply.Stream);
    stream->Connection = connection;
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &HttpCallbacks::Read,
                                                 new std::shared_ptr<Stream>(std::move(stream)),
                                                 &HttpCallbacks::Free);
  } else {
    response = MHD_create_response_from_buffer(reply.Body.size(), reply.Body.data(),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return;  // out of memory: the library closes the connection
  for (const auto& [name, value] : FHeaders)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  if (!reply.ContentType.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.ContentType.c_str());
  MHD_queue_response(connection, static_cast<unsigned>(reply.Status), response);
  MHD_destroy_response(response);
}

}  // namespace designer
