// LastError: the reason that an open or a Send failed names its step, its value and the
// system's message, and the next success clears it.
#include <skylark/MulticastSocket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/sockets.h"
#include "tests/support/Collector.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::SocketDouble;

// At is declared before S and Port because both are initialised from it, and members are
// initialised in the order of declaration.
class LastErrors : public testing::Test {
 protected:
  test::Endpoint At = test::FreshEndpoint();
  std::unique_ptr<TMulticastSocket> S = test::LoopbackSocket(At);
  std::string Port = std::to_string(At.Port);
};

TEST_F(LastErrors, AFailedOpenNamesItsStepAndValueAndTheNextOpenClearsIt) {
  // Option is -1 for calls that have none. Nth tells the component's own socket from the group's:
  // the first SO_RCVBUF failure gives a plain reason, the second one says "on the group socket".
  struct Case {
    const char* Call;
    int Option;
    int Nth;  // of such calls in the open
    int Error;
    std::string Reason;
  };
  const std::string g = At.Group;
  const std::string onGroup = " on the group socket: ";
  const Case cases[] = {
      {"getprotobyname", -1, 1, ENOENT,
       "protocol lookup UDP: not in the host's protocol database (/etc/protocols)"},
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
    // The fault hits one call and is then used up, so the second SetActived(true) below opens the
    // same component without further arranging.
    SocketDouble::Get().Fail(c.Call, c.Option, c.Nth, c.Error);
    S->SetActived(true);
    ASSERT_FALSE(S->Actived()) << what;
    EXPECT_EQ(S->LastError(), c.Reason) << what;
    S->SetActived(true);
    ASSERT_TRUE(S->Actived()) << what;
    EXPECT_EQ(S->LastError(), "") << what;
    // The next case has to start closed, since SetActived(true) on an open component would not run
    // the failing step.
    S->SetActived(false);
  }
}

TEST_F(LastErrors, AnOpenWithoutAReceiveThreadSaysSo) {
  test::Collector got;
  // The receive thread is started for a handler; without one, the open would not reach the step
  // that fails here.
  S->SetOnRecv(got.Handler());
  {
    const test::ThreadsCannotStart noThread;
    S->SetActived(true);
  }
  EXPECT_FALSE(S->Actived());
  // rfind from position 0 is a prefix test. The text after the colon is not compared.
  EXPECT_EQ(S->LastError().rfind("start the receive thread: ", 0), 0u) << S->LastError();
}

TEST_F(LastErrors, ARefusedSendSaysWhyAndASentOneClearsIt) {
  static const char byte = 'x';
  const std::string to = At.Group + ":" + Port;
  // Without reading, the open makes no group socket, so this test deals with sending alone.
  S->SetCanRead(false);
  EXPECT_FALSE(S->Send(&byte, 1));
  EXPECT_EQ(S->LastError(), "Send: the component is not open");
  S->SetActived(true);
  ASSERT_TRUE(S->Actived());

  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header. The rows take the values just outside both ends of the range, and a null buffer with a
  // count above zero.
  struct Case {
    const void* Buffer;
    std::int32_t Count;
    std::string Reason;
  } cases[] = {
      {&byte, -1, "Send: count -1 is outside 0 to 65507"},
      {&byte, 65508, "Send: count 65508 is outside 0 to 65507"},
      {nullptr, 3, "Send: no buffer behind count 3"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(S->Send(c.Buffer, c.Count)) << c.Count;
    EXPECT_EQ(S->LastError(), c.Reason) << c.Count;
    // A good send between the cases clears the reason, so a case cannot pass on the text that an
    // earlier one left.
    EXPECT_TRUE(S->Send(&byte, 1));
    EXPECT_EQ(S->LastError(), "");
  }
  SocketDouble::Get().Fail("sendto", -1, 1, ENETUNREACH);
  EXPECT_FALSE(S->Send(&byte, 1));
  EXPECT_EQ(S->LastError(), "sendto " + to + " (1 bytes): Network is unreachable");

  // The third datagram is refused, so the two before it are sent and counted and the fourth is not
  // tried. The reason counts from 1, hence "datagram 3 of 4".
  const TDatagram batch[] = {{&byte, 1}, {&byte, 1}, {&byte, -5}, {&byte, 1}};
  EXPECT_EQ(S->Send(batch), 2u);
  EXPECT_EQ(S->LastError(), "Send: datagram 3 of 4: count -5 is outside 0 to 65507");
  // The fault hits the first sendmmsg, so nothing goes out and the reason names datagram 1. The
  // same batch then goes through, as the fault is used up.
  SocketDouble::Get().Fail("sendmmsg", -1, 1, ENOBUFS);
  EXPECT_EQ(S->Send(std::span(batch, 2)), 0u);
  EXPECT_EQ(S->LastError(), "sendmmsg " + to + " (datagram 1 of 2): No buffer space available");
  EXPECT_EQ(S->Send(std::span(batch, 2)), 2u);
  EXPECT_EQ(S->LastError(), "");

  // CanWrite is ignored while the component is open, so it has to be closed first. The refusal
  // then comes from the setting and not from a closed component.
  S->SetActived(false);
  S->SetCanWrite(false);
  S->SetActived(true);
  EXPECT_FALSE(S->Send(&byte, 1));
  EXPECT_EQ(S->LastError(), "Send: CanWrite is False");
}

}  // namespace
}  // namespace skylark
