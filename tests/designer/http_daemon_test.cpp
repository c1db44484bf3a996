// The design page's HTTP layer on loopback: streams that wait hold no thread and are asked
// again on Wake, Stop ends them and leaves no descriptor or thread behind, a port in use is
// an error that names it.
#include "tools/designer/HttpDaemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace designer {
namespace {

using namespace std::chrono_literals;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A client on loopback that sends a request (by default a whole one for the stream) and reads
// what comes, with deadlines.
class Client {
 public:
  explicit Client(int port,
                  const std::string& request = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
      : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(FFd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Send(request);
  }
  ~Client() { ::close(FFd); }

  // False once the server has shut the connection.
  bool Send(const std::string& text) {
    return ::send(FFd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // Reads until `text` has come; false when the deadline passes or the server closes first.
  bool Await(const std::string& text, std::chrono::milliseconds deadline = 5s) {
    auto until = Clock::now() + deadline;
    while (FGot.find(text) == std::string::npos) {
      if (!ReadSome(until)) return false;
    }
    return true;
  }
  const std::string& Got() const { return FGot; }
  int LocalPort() const {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
  }
  // Whether the server closes the connection by the deadline.
  bool AwaitClose(std::chrono::milliseconds deadline = 5s) {
    auto until = Clock::now() + deadline;
    while (ReadSome(until)) {
    }
    return FClosed;
  }

 private:
  bool ReadSome(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{FFd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[4096];
    ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      FClosed = true;
      return false;
    }
    FGot.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int FFd;
  std::string FGot;
  bool FClosed = false;
};

HttpDaemon::Limits SmallLimits(unsigned requestSeconds = 5, unsigned idleSeconds = 5,
                               unsigned trustSeconds = 5, unsigned untrusted = 64) {
  return {.MaxBody = 1024,
          .IdleSeconds = idleSeconds,
          .RequestSeconds = requestSeconds,
          .TrustSeconds = trustSeconds,
          .Connections = 64,
          .Untrusted = untrusted,
          .Threads = 2};
}

// A stream that says hello and then waits an hour, for every request to /stream; "ok" for
// any other.
HttpDaemon::Handlers HelloStreams() {
  return {[](const HttpRequest&) { return std::optional<HttpReply>(); },
          [](const HttpRequest& request) {
            if (request.Path != "/stream") return HttpReply{200, "text/plain", "ok", {}};
            auto greeted = std::make_shared<bool>(false);
            return HttpReply{200, "text/plain", "",
                             [greeted](std::string& out, Clock::time_point now) {
                               if (*greeted) return StreamStep{StreamStep::Wait, now + 1h};
                               *greeted = true;
                               out += "hello";
                               return StreamStep{StreamStep::Wrote};
                             }};
          },
          [](int status, const std::string& message) {
            return HttpReply{status, "text/plain", message, {}};
          }};
}

HttpReply Refusal(int status, const std::string& message) {
  return {status, "text/plain", message, {}};
}

TEST(HttpDaemon, AWaitingStreamIsAskedAgainOnlyOnWakeAndEndsOnStop) {
  const std::size_t before = OpenDescriptors();
  {
    std::atomic<int> asked{0}, news{1};
    HttpDaemon daemon(SmallLimits(), {{"X-Test", "1"}},
                      {[](const HttpRequest&) { return std::optional<HttpReply>(); },
                       [&](const HttpRequest& req) {
                         EXPECT_EQ(req.Path, "/stream");
                         auto written = std::make_shared<int>(0);
                         return HttpReply{
                             200, "text/plain", "",
                             [&asked, &news, written](std::string& out, Clock::time_point now) {
                               ++asked;
                               if (*written < news) {
                                 out += "line " + std::to_string((*written)++) + ";";
                                 return StreamStep{StreamStep::Wrote};
                               }
                               return StreamStep{StreamStep::Wait, now + 1h, true};
                             }};
                       },
                       &Refusal});
    int port = daemon.Bind(0);
    daemon.Start();
    Client client(port);
    ASSERT_TRUE(client.Await("line 0;"));
    EXPECT_NE(client.Got().find("X-Test: 1\r\n"), std::string::npos) << client.Got();
    // Waiting for an hour or a Wake: nothing asks it meanwhile.
    std::this_thread::sleep_for(200ms);
    const int idle = asked;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(asked, idle);
    news = 2;
    daemon.Wake();
    EXPECT_TRUE(client.Await("line 1;"));
    daemon.Stop();
    EXPECT_TRUE(client.AwaitClose());
    daemon.Stop();  // again: nothing left to do
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(HttpDaemon, StopWithManyWaitingStreamsReturnsPromptly) {
  HttpDaemon daemon(SmallLimits(), {}, HelloStreams());
  int port = daemon.Bind(0);
  daemon.Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->Await("hello")) << "stream " << i;
  }
  auto start = Clock::now();
  daemon.Stop();
  EXPECT_LT(Clock::now() - start, 2s);
  for (auto& client : clients) EXPECT_TRUE(client->AwaitClose(1s));
}

// A client that sends a header line now and then is never idle; only the deadline for a
// whole request closes it, on a new connection and on one kept open after an answer alike.
// The idle time is far longer than that deadline, and than the drip: the cut is the deadline's.
TEST(HttpDaemon, ARequestNotWholeInTimeIsCutOffWhileWholeOnesGoOn) {
  HttpDaemon daemon(SmallLimits(1, 60), {}, HelloStreams());
  const int port = daemon.Bind(0);
  daemon.Start();
  Client stream(port);
  ASSERT_TRUE(stream.Await("hello"));
  Client fresh(port, "GET /slow HTTP/1.1\r\n");
  Client kept(port, "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(kept.Await("ok"));
  ASSERT_TRUE(kept.Send("GET /slow HTTP/1.1\r\n"));
  for (Client* dripping : {&fresh, &kept}) {
    bool closed = false;
    for (int line = 0; line < 40 && !closed; ++line) {
      dripping->Send("X-Drip: " + std::to_string(line) + "\r\n");
      closed = dripping->AwaitClose(200ms);
    }
    EXPECT_TRUE(closed) << (dripping == &fresh ? "a new connection" : "a kept connection");
  }
  // The stream's request was whole: it outlives the deadline, and so does a new request.
  EXPECT_FALSE(stream.AwaitClose(200ms));
  Client late(port, "GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(late.Await("ok"));
}

// Admit lets through what asks for /in...; everything else is refused, or never asks.
TEST(HttpDaemon, ConnectionsNotTrustedAreFewAndBriefAndNeverTakeTheRoomOfTrustedOnes) {
  HttpDaemon daemon(SmallLimits(5, 60, 1, 4), {},
                    {[](const HttpRequest& request) {
                       return request.Path.rfind("/in", 0) == 0
                                  ? std::optional<HttpReply>()
                                  : std::optional<HttpReply>(Refusal(403, "not you"));
                     },
                     [](const HttpRequest& request) {
                       return HttpReply{200, "text/plain", "answer to " + request.Path, {}};
                     },
                     &Refusal});
  const int port = daemon.Bind(0);
  daemon.Start();
  const std::string in = "GET /in HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Client trusted(port, in);
  ASSERT_TRUE(trusted.Await("answer to /in"));
  const auto opened = Clock::now();
  Client refused(port, "GET /out HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(refused.Await("not you"));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(port, ""));
  // The cap is full: one more closes the oldest one not trusted, and only that one.
  Client newest(port, "");
  EXPECT_TRUE(refused.AwaitClose(1s)) << "the oldest connection not trusted stays";
  EXPECT_LT(Clock::now() - opened, 900ms);
  for (auto& s : silent) EXPECT_FALSE(s->AwaitClose(50ms));
  // Not trusted within the time: closed, and not before.
  for (auto& s : silent) EXPECT_TRUE(s->AwaitClose(2s));
  EXPECT_TRUE(newest.AwaitClose(2s));
  EXPECT_GT(Clock::now() - opened, 900ms);
  // However many more come and go, the trusted connection stays, and a new one gets in.
  {
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 30; ++i) crowd.push_back(std::make_unique<Client>(port, ""));
    Client late(port, in);
    EXPECT_TRUE(late.Await("answer to /in"));
  }
  ASSERT_TRUE(trusted.Send("GET /in/again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(trusted.Await("answer to /in/again")) << trusted.Got();
}

// The bytes that the server's end of the connection from `client` to `port` holds unread, as
// /proc/net/tcp lists them; -1 where it lists no such connection.
long UnreadByServer(int port, int client) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto portOf = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (portOf(local) == port && portOf(remote) == client)
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

TEST(HttpDaemon, AConnectionWhoseRequestHasBegunIsNotCrowdedOutWhileSilentOnesAreOpen) {
  // The library has read the start of its request: nothing of it waits unread, yet it is the
  // page's kind of connection, which needs only the rest to be trusted.
  HttpDaemon daemon(SmallLimits(5, 60, 5, 4), {},
                    {[](const HttpRequest&) { return std::optional<HttpReply>(); },
                     [](const HttpRequest& request) {
                       return HttpReply{200, "text/plain", "answer to " + request.Path, {}};
                     },
                     &Refusal});
  const int port = daemon.Bind(0);
  daemon.Start();
  Client speaking(port, "GET /in HTTP/1.1\r\n");
  const auto until = Clock::now() + 5s;
  while (UnreadByServer(port, speaking.LocalPort()) != 0 && Clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(UnreadByServer(port, speaking.LocalPort()), 0) << "the server never read it";
  // One more than the cap: one of the silent ones is closed (which one is the server's order
  // of accepting them, over two threads), not the older one that speaks.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<Client>(port, ""));
  bool closed = false;
  for (const auto by = Clock::now() + 2s; !closed && Clock::now() < by;)
    for (auto& s : silent) closed = s->AwaitClose(5ms) || closed;
  EXPECT_TRUE(closed) << "no connection was closed over the cap";
  EXPECT_FALSE(speaking.AwaitClose(50ms)) << "the connection whose request began was closed";
  ASSERT_TRUE(speaking.Send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(speaking.Await("answer to /in")) << speaking.Got();
}

TEST(HttpDaemon, APortInUseIsAnErrorNamingIt) {
  HttpDaemon first(SmallLimits(), {}, {});
  int port = first.Bind(0);
  HttpDaemon second(SmallLimits(), {}, {});
  try {
    second.Bind(port);
    FAIL() << "bound twice to " << port;
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << e.what();
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
}

}  // namespace
}  // namespace designer
