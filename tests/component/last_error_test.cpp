// LastError and LastErrorCode: the reason that an open or a Send failed names its step, its
// value and the system's message, the code is the system's error or the component's own, and
// the next success clears both.
#include <skylark/MulticastSocket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/sockets.h"
#include "tests/support/Collector.h"
#include "tests/support/RawSockets.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::SocketDouble;

std::error_code System(int error) {
  return {error, std::system_category()};
}

// At is declared before S and Port because both are initialised from it, and members are
// initialised in the order of declaration.
class LastErrors : public testing::Test {
 protected:
  test::Endpoint At = test::FreshEndpoint();
  std::unique_ptr<TMulticastSocket> S = test::LoopbackSocket(At);
  std::string Port = std::to_string(At.Port);
};

TEST_F(LastErrors, AFailedOpenNamesItsStepAndValueAndTheNextOpenClearsIt) {
  struct Case {
    const char* Call;
    int Option;
    int Nth;  // of such calls in the open
    int Error;
    std::string Reason;
    std::error_code Code = System(Error);
  };
  const std::string g = At.Group;
  const std::string onGroup = " on the group socket: ";
  const Case cases[] = {
      {"getprotobyname", -1, 1, ENOENT,
       "protocol lookup UDP: not in the host's protocol database (/etc/protocols)",
       TMulticastError::NoUdpProtocol},
      {"getprotobyname", -1, 1, EMFILE, "protocol lookup UDP: Too many open files"},
      {"socket", -1, 1, EMFILE, "socket AF_INET SOCK_DGRAM 17: Too many open files"},
      {"setsockopt", SO_REUSEADDR, 1, EPERM, "setsockopt SO_REUSEADDR 1: Operation not permitted"},
      {"bind", -1, 1, EADDRINUSE, "bind 127.0.0.1:" + Port + ": Address already in use"},
      {"setsockopt", SO_SNDBUF, 1, ENOBUFS,
       "setsockopt SO_SNDBUF 16384: No buffer space available"},
      {"setsockopt", IP_MULTICAST_IF, 1, EADDRNOTAVAIL,
       "setsockopt IP_MULTICAST_IF 127.0.0.1: Cannot assign requested address"},
      {"setsockopt", IP_MULTICAST_TTL, 1, EINVAL,
       "setsockopt IP_MULTICAST_TTL 10: Invalid argument"},
      {"setsockopt", SO_RCVBUF, 1, ENOBUFS,
       "setsockopt SO_RCVBUF 16384: No buffer space available"},
      {"socket", -1, 2, ENFILE,
       "socket AF_INET SOCK_DGRAM 17 for the group: Too many open files in system"},
      {"setsockopt", SO_REUSEADDR, 2, EPERM,
       "setsockopt SO_REUSEADDR 1" + onGroup + "Operation not permitted"},
      {"setsockopt", IP_MULTICAST_ALL, 1, ENOPROTOOPT,
       "setsockopt IP_MULTICAST_ALL 0" + onGroup + "Protocol not available"},
      {"bind", -1, 2, EADDRINUSE,
       "bind " + g + ":" + Port + " (the group): Address already in use"},
      {"setsockopt", SO_RCVBUF, 2, ENOBUFS,
       "setsockopt SO_RCVBUF 16384" + onGroup + "No buffer space available"},
      {"setsockopt", IP_ADD_MEMBERSHIP, 1, ENODEV,
       "join " + g + " on 127.0.0.1 (IP_ADD_MEMBERSHIP): No such device"},
  };
  for (const Case& c : cases) {
    const std::string what =
        std::string(c.Call) + " " + std::to_string(c.Option) + " #" + std::to_string(c.Nth);
    SocketDouble::Get().Fail(c.Call, c.Option, c.Nth, c.Error);
    S->SetActived(true);
    ASSERT_FALSE(S->Actived()) << what;
    EXPECT_EQ(S->LastError(), c.Reason) << what;
    EXPECT_EQ(S->LastErrorCode(), c.Code) << what;
    S->SetActived(true);
    ASSERT_TRUE(S->Actived()) << what;
    EXPECT_EQ(S->LastError(), "") << what;
    EXPECT_FALSE(S->LastErrorCode()) << what;
    S->SetActived(false);
  }
}

TEST_F(LastErrors, AStepThatNamesTheInterfaceSaysWhenTheInterfaceIsDown) {
  using test::FakeInterfaceAddress;
  const std::string join = "join " + At.Group + " on 127.0.0.1 (IP_ADD_MEMBERSHIP): ";
  const std::string down = "the interface lo of 127.0.0.1 is down";
  struct Case {
    int Option;
    int Error;
    std::vector<FakeInterfaceAddress> Interfaces;
    std::string Reason;
    std::error_code Code;
  } cases[] = {
      // A loopback that was never up (a new namespace) carries no address at all.
      {IP_MULTICAST_IF,
       EADDRNOTAVAIL,
       {{"lo", "", false}},
       "setsockopt IP_MULTICAST_IF 127.0.0.1: " + down,
       TMulticastError::InterfaceDown},
      {IP_ADD_MEMBERSHIP,
       ENODEV,
       {{"lo", "127.0.0.1", false}},
       join + down,
       TMulticastError::InterfaceDown},
      // Up, or a failure of another kind: the system's reason alone.
      {IP_MULTICAST_IF,
       EADDRNOTAVAIL,
       {{"lo", "127.0.0.1", true}},
       "setsockopt IP_MULTICAST_IF 127.0.0.1: Cannot assign requested address",
       System(EADDRNOTAVAIL)},
      {IP_ADD_MEMBERSHIP,
       ENOBUFS,
       {{"lo", "", false}},
       join + "No buffer space available",
       System(ENOBUFS)},
  };
  for (const Case& c : cases) {
    SocketDouble::Get().SetInterfaceAddresses(c.Interfaces);
    SocketDouble::Get().Fail("setsockopt", c.Option, 1, c.Error);
    S->SetActived(true);
    ASSERT_FALSE(S->Actived()) << c.Reason;
    EXPECT_EQ(S->LastError(), c.Reason);
    EXPECT_EQ(S->LastErrorCode(), c.Code) << c.Reason;
    EXPECT_EQ(S->SocketHandle(), sys::kNoSocket) << c.Reason;
  }
}

TEST_F(LastErrors, AnOpenWithoutAReceiveThreadSaysSo) {
  test::Collector got;
  S->SetOnRecv(got.Handler());
  {
    const test::ThreadsCannotStart noThread;
    S->SetActived(true);
  }
  EXPECT_FALSE(S->Actived());
  EXPECT_EQ(S->LastError().rfind("start the receive thread: ", 0), 0u) << S->LastError();
  // The thread's own error: no stack could be mapped for it.
  EXPECT_EQ(S->LastErrorCode(), std::errc::resource_unavailable_try_again);
}

// While it lives, exactly `free` descriptors are left to the process: every other one below the
// lowered RLIMIT_NOFILE is taken.
class FreeDescriptors {
 public:
  explicit FreeDescriptors(int free) {
    getrlimit(RLIMIT_NOFILE, &FSaved);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit lowered = FSaved;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + free);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) FTaken.push_back(fd);
    // The highest ones go back: the gaps below them stay filled.
    for (int i = 0; i < free && !FTaken.empty(); ++i) {
      close(FTaken.back());
      FTaken.pop_back();
    }
  }
  ~FreeDescriptors() {
    for (int fd : FTaken) close(fd);
    setrlimit(RLIMIT_NOFILE, &FSaved);
  }
  FreeDescriptors(const FreeDescriptors&) = delete;
  FreeDescriptors& operator=(const FreeDescriptors&) = delete;

 private:
  rlimit FSaved{};
  std::vector<int> FTaken;
};

TEST_F(LastErrors, AnOpenWithTooFewDescriptorsFailsWithTheRealCauseAndHoldsNothing) {
  // An open that reads takes two sockets and its receiver's wait set: three descriptors.
  struct Case {
    int Free;
    const char* Starts;  // the reason
  } cases[] = {
      {0, "protocol lookup UDP: Too many open files"},
      {1, "socket AF_INET SOCK_DGRAM 17 for the group: Too many open files"},
      {2, "epoll_create: Too many open files"},
  };
  test::Collector got;
  S->SetOnRecv(got.Handler());
  const int threads = test::ThreadCount();
  // The same failures through the double first, with descriptors to spare: UBSan checks the
  // type of an object the first time it meets it, and needs a descriptor to do so (a pipe), so
  // the objects of each failing step must be known to it before no descriptor is left.
  for (const char* call : {"getprotobyname", "socket", "uring_setup", "epoll_create"})
    SocketDouble::Get().Fail(call, -1, std::string(call) == "socket" ? 2 : 1, EMFILE);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(S->Connect());
  SocketDouble::Get().Reset();
  ASSERT_TRUE(S->Connect()) << S->LastError();  // and the objects of an open that works
  S->SetActived(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Free);
    const int fds = test::OpenDescriptorCount();
    {
      const FreeDescriptors limit(c.Free);
      EXPECT_FALSE(S->Connect());
      EXPECT_FALSE(S->Actived());
      EXPECT_EQ(S->SocketHandle(), sys::kNoSocket);
    }
    EXPECT_EQ(S->LastError().rfind(c.Starts, 0), 0u) << S->LastError();
    EXPECT_EQ(S->LastErrorCode(), System(EMFILE));
    EXPECT_EQ(test::ThreadCount(), threads) << "a receive thread without a wait set";
    EXPECT_EQ(test::OpenDescriptorCount(), fds);
    EXPECT_EQ(got.Count(), 0u) << "a handler call for the failed open";
  }
  // With the three it needs, it opens and receives.
  {
    const FreeDescriptors limit(3);
    ASSERT_TRUE(S->Connect()) << S->LastError();
  }
  test::RawSender raw;
  ASSERT_TRUE(raw.SendTo(At.Group, At.Port, "heard"));
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.Got()[0].Text(), "heard");
  EXPECT_EQ(S->ReceiveError(), "");
  S.reset();  // before the collector goes
}

TEST_F(LastErrors, ARefusedSendSaysWhyAndASentOneClearsIt) {
  static const char byte = 'x';
  const std::string to = At.Group + ":" + Port;
  const TDatagram batch[] = {{&byte, 1}, {&byte, 1}, {&byte, -5}, {&byte, 1}};
  const auto two = std::span(batch, 2);
  using Call = std::function<bool(TMulticastSocket&)>;  // true when it went whole
  struct Case {
    const char* What;
    Call Send;
    std::string Reason;
    std::error_code Code;
  } cases[] = {
      {"count -1", [](auto& s) { return s.Send(&byte, -1); },
       "Send: count -1 is outside 0 to 65507", TMulticastError::DatagramRefused},
      {"count 65508", [](auto& s) { return s.Send(&byte, 65508); },
       "Send: count 65508 is outside 0 to 65507", TMulticastError::DatagramRefused},
      {"no buffer", [](auto& s) { return s.Send(nullptr, 3); }, "Send: no buffer behind count 3",
       TMulticastError::DatagramRefused},
      {"sendto fails",
       [](auto& s) {
         SocketDouble::Get().Fail("sendto", -1, 1, ENETUNREACH);
         return s.Send(&byte, 1);
       },
       "sendto " + to + " (1 bytes): Network is unreachable", System(ENETUNREACH)},
      {"a bad datagram in a batch", [&](auto& s) { return s.Send(batch) == 4; },
       "Send: datagram 3 of 4: count -5 is outside 0 to 65507", TMulticastError::DatagramRefused},
      // Two equal datagrams: one segmented message, which goes by sendmsg.
      {"sendmsg fails",
       [&](auto& s) {
         SocketDouble::Get().Fail("sendmsg", -1, 1, ENOBUFS);
         return s.Send(two) == 2;
       },
       "sendmsg " + to + " (datagram 1 of 2): No buffer space available", System(ENOBUFS)},
  };
  S->SetCanRead(false);
  EXPECT_FALSE(S->Send(&byte, 1));
  EXPECT_EQ(S->LastError(), "Send: the component is not open");
  EXPECT_EQ(S->LastErrorCode(), TMulticastError::NotOpen);
  S->SetActived(true);
  ASSERT_TRUE(S->Actived());
  for (const Case& c : cases) {
    EXPECT_FALSE(c.Send(*S)) << c.What;
    EXPECT_EQ(S->LastError(), c.Reason) << c.What;
    EXPECT_EQ(S->LastErrorCode(), c.Code) << c.What;
    EXPECT_EQ(S->Send(two), 2u) << c.What;
    EXPECT_EQ(S->LastError(), "") << c.What;
    EXPECT_FALSE(S->LastErrorCode()) << c.What;
  }
  S->SetActived(false);
  S->SetCanWrite(false);
  S->SetActived(true);
  EXPECT_FALSE(S->Send(&byte, 1));
  EXPECT_EQ(S->LastError(), "Send: CanWrite is False");
  EXPECT_EQ(S->LastErrorCode(), TMulticastError::WriteDisabled);
}

}  // namespace
}  // namespace skylark
