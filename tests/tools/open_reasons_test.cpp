// mcast tells the component's own reason for a failed open or Send, never one of its own.
#include "tools/mcast/Tool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/SocketDouble.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/ToolSocket.h"

namespace mcast {
namespace {

// Gives the message of the ToolError that Open throws, after checking its exit code. An open that
// succeeds is recorded as a failure without stopping the test, and the "" returned then fails the
// caller's comparison too.
std::string OpenFailure(TGroupSocket& socket) {
  try {
    Open(socket);
  } catch (const ToolError& e) {
    EXPECT_EQ(e.Code, kFailure);
    return e.what();
  }
  ADD_FAILURE() << "the open succeeded";
  return "";
}

TEST(OpenReasons, AHeldPortIsToldInTheComponentsWordsWithWhoHoldsIt) {
  const auto e = skylark::test::FreshEndpoint();
  // Without SO_REUSEADDR: no component can share the port.
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(e.Port));
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // The holder is this very process, so the message must carry its own name, as the kernel gives
  // it, and its own pid.
  std::string me;
  std::getline(std::ifstream("/proc/self/comm"), me);
  auto socket = ToolSocket(e);
  const std::string port = std::to_string(e.Port);
  EXPECT_EQ(OpenFailure(*socket),
            "cannot open " + e.Group + ":" + port + " on 127.0.0.1: bind 127.0.0.1:" + port +
                ": Address already in use; " + me + " (pid " + std::to_string(::getpid()) +
                ") holds UDP port " + port +
                " without SO_REUSEADDR; end it or choose another port with -p");
  ::close(held);
}

TEST(OpenReasons, EveryOtherFailedStepIsToldAsTheComponentSaysIt) {
  struct Case {
    const char* Call;
    int Option;
    int Error;
    std::string Reason;
  } cases[] = {
      {"getprotobyname", -1, ENOENT,
       "protocol lookup UDP: not in the host's protocol database (/etc/protocols)"},
      {"socket", -1, EMFILE, "socket AF_INET SOCK_DGRAM 17: Too many open files"},
  };
  for (const Case& c : cases) {
    const auto e = skylark::test::FreshEndpoint();
    auto socket = ToolSocket(e);
    // Armed after the socket is made, so that the fault is there for the open; it hits the next
    // such call only and is used up before the next case.
    skylark::test::SocketDouble::Get().Fail(c.Call, c.Option, 1, c.Error);
    const std::string told = OpenFailure(*socket);
    // The component's words are checked against fixed text first, then the tool's message against
    // those words, so a failure shows which of the two changed.
    EXPECT_EQ(socket->LastError(), c.Reason) << c.Call;
    EXPECT_EQ(told, "cannot open " + e.Group + ":" + std::to_string(e.Port) +
                        " on 127.0.0.1: " + socket->LastError())
        << c.Call;
  }
}

TEST(OpenReasons, ARefusedSendIsToldInTheComponentsWords) {
  auto socket = ToolSocket();
  ASSERT_FALSE(socket->Send("x", 1));  // closed
  EXPECT_EQ(SendRefusal(*socket), ": " + socket->LastError());
  // Without this the comparison above would also pass for a refusal that gives no reason, as ": "
  // on both sides.
  EXPECT_NE(socket->LastError(), "");
}

}  // namespace
}  // namespace mcast
