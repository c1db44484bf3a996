// The open and the close as the socket layer sees them, through the recording double.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/udp.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <skylark/MulticastSocket.h>
#include "platform/sockets.h"
#include "tests/support/Collector.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::SocketCall;
using test::SocketDouble;
using Trace = std::vector<std::string>;

// Takes the address in network byte order, as sin_addr.s_addr and the recorded option values hold
// it, so callers convert nothing. INET_ADDRSTRLEN has room for the longest dotted address and its
// terminator.
std::string AddressText(in_addr_t a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// One line per call: the call, its level and option by name, its value and length.
std::string Describe(const SocketCall& c) {
  using Names = std::vector<std::pair<int, const char*>>;
  // Option numbers are unique only within their level, hence one table per level. A number missing
  // from its table is printed as "?", so an unexpected option makes a trace comparison fail
  // instead of vanishing.
  static const Names kOptions = {
      {SO_REUSEADDR, "SO_REUSEADDR"}, {SO_SNDBUF, "SO_SNDBUF"}, {SO_RCVBUF, "SO_RCVBUF"}};
  static const Names kUdpOptions = {{UDP_GRO, "UDP_GRO"}, {UDP_SEGMENT, "UDP_SEGMENT"}};
  static const Names kIpOptions = {
      {IP_MULTICAST_IF, "IP_MULTICAST_IF"},     {IP_MULTICAST_TTL, "IP_MULTICAST_TTL"},
      {IP_ADD_MEMBERSHIP, "IP_ADD_MEMBERSHIP"}, {IP_DROP_MEMBERSHIP, "IP_DROP_MEMBERSHIP"},
      {IP_MULTICAST_ALL, "IP_MULTICAST_ALL"},   {IP_PKTINFO, "IP_PKTINFO"}};
  if (c.Name == "getprotobyname") return "getprotobyname " + c.Text;
  // The mask drops flags such as SOCK_CLOEXEC and SOCK_NONBLOCK, which Linux lets a caller combine
  // with the socket type, so a trace reads the same with or without them.
  if (c.Name == "socket")
    return std::string("socket ") + (c.Level == AF_INET ? "AF_INET" : "?") +
           ((c.Option & 0xf) == SOCK_DGRAM ? " SOCK_DGRAM" : " ?");
  // The port is converted to host order, and the length after the slash is the one given to bind:
  // 16 for a sockaddr_in.
  if (c.Name == "bind")
    return "bind " + AddressText(c.Address.sin_addr.s_addr) + ":" +
           std::to_string(ntohs(c.Address.sin_port)) + "/" + std::to_string(c.Length);
  // Calls other than those above and setsockopt give their bare name. Two "close" lines therefore
  // do not say which socket was closed; tests that care look at the descriptor.
  if (c.Name != "setsockopt") return c.Name;
  std::string line = "setsockopt ";
  // The IP table also serves as the fallback for an unknown level, but the level text below then
  // reads "?", so such a line cannot pass for an IPPROTO_IP one.
  const auto& table = c.Level == SOL_SOCKET ? kOptions
                      : c.Level == SOL_UDP  ? kUdpOptions
                                            : kIpOptions;
  line += c.Level == SOL_SOCKET   ? "SOL_SOCKET "
          : c.Level == IPPROTO_IP ? "IPPROTO_IP "
          : c.Level == SOL_UDP    ? "SOL_UDP "
                                  : "? ";
  const char* option = "?";
  for (const auto& [number, name] : table)
    if (number == c.Option) option = name;
  line += option;
  // Zeroed first, because a 4-byte value fills only the first element. Eight bytes are the two
  // addresses of a plain join or leave: the group, then the interface.
  in_addr_t a[2] = {};
  std::memcpy(a, c.Value.data(), std::min<std::size_t>(c.Value.size(), 8));
  if (c.Option == IP_MULTICAST_IF && c.Level == IPPROTO_IP)
    line += " " + AddressText(a[0]);
  else if (c.Length == 8)
    line += " " + AddressText(a[0]) + "," + AddressText(a[1]);
  else
    line += " " + std::to_string(c.IntValue());
  return line + "/" + std::to_string(c.Length);
}

// The calls that make and close the receiver's wait set, whichever way it waits.
bool MakesWaitSet(const SocketCall& c) {
  return c.Name == "epoll_create" || c.Name == "uring_setup";
}

// Renders what was recorded since the last ClearCalls, so a test clears right before the step it
// examines. Calls that match no branch, such as shutdown, are dropped from the trace.
Trace SocketTrace() {
  Trace t;
  for (const auto& c : SocketDouble::Get().Calls()) {
    // A failed attempt has a negative result and matches no branch. An open that tried one kind of
    // wait set and then made the other would still show a single line.
    if (MakesWaitSet(c) && c.Result >= 0) {
      t.push_back("wait set");
    } else if (c.Name == "uring_exit" || (c.Name == "close" && c.Text == "wait set")) {
      // An epoll set is closed by an ordinary close and is recognised by its Text. This test must
      // come before the branch that takes any close, or the line would read "close" and look like
      // a socket's.
      t.push_back("close wait set");
    } else if (c.Name == "getprotobyname" || c.Name == "socket" || c.Name == "setsockopt" ||
               c.Name == "bind" || c.Name == "close" || c.Name == "sendto") {
      t.push_back(Describe(c));
    }
  }
  return t;
}

// Members are initialised in the order declared, so At must stay first: S and Port are both built
// from it. S is a unique_ptr so that tests can destroy the component midway and make another.
class OpenClose : public testing::Test {
 protected:
  test::Endpoint At = test::FreshEndpoint();
  std::unique_ptr<TMulticastSocket> S = test::LoopbackSocket(At);
  std::string Port = std::to_string(At.Port);
};

// Compares complete traces, so an extra, missing or reordered call fails. One component goes
// through the four rows, which also shows that a close makes it configurable and able to open
// again.
TEST_F(OpenClose, TheOpenSetsExactlyItsOptionsInOrderForEachCombination) {
  const Trace head = {"getprotobyname UDP", "socket AF_INET SOCK_DGRAM",
                      "setsockopt SOL_SOCKET SO_REUSEADDR 1/4", "bind 127.0.0.1:" + Port + "/16"};
  const Trace write = {"setsockopt SOL_SOCKET SO_SNDBUF 4096/4",
                       "setsockopt IPPROTO_IP IP_MULTICAST_IF 127.0.0.1/4",
                       "setsockopt IPPROTO_IP IP_MULTICAST_TTL 10/4"};
  const Trace read = {"setsockopt SOL_SOCKET SO_RCVBUF 8192/4", "setsockopt SOL_UDP UDP_GRO 1/4"};
  // The group's own socket, bound to the group, and its join.
  const Trace group = {"socket AF_INET SOCK_DGRAM",
                       "setsockopt SOL_SOCKET SO_REUSEADDR 1/4",
                       "setsockopt IPPROTO_IP IP_MULTICAST_ALL 0/4",
                       "bind " + At.Group + ":" + Port + "/16",
                       "setsockopt SOL_SOCKET SO_RCVBUF 8192/4",
                       "setsockopt SOL_UDP UDP_GRO 1/4",
                       "setsockopt IPPROTO_IP IP_ADD_MEMBERSHIP " + At.Group + ",127.0.0.1/8",
                       "wait set"};
  // The leave comes while the group's socket is still open. Rows without reading have no group
  // socket and no wait set, so their close is a single "close".
  const Trace leave = {"setsockopt IPPROTO_IP IP_DROP_MEMBERSHIP " + At.Group + ",127.0.0.1/8",
                       "close wait set", "close", "close"};
  // Joins the parts in argument order, which is the order expected of the calls: with reading and
  // writing on, the write options come before the read options and the group's socket last.
  auto cat = [](std::initializer_list<Trace> parts) {
    Trace all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    bool Read, Write;
    Trace Open, Close;
  } cases[] = {
      {true, true, cat({head, write, read, group}), leave},
      {true, false, cat({head, read, group}), leave},
      {false, true, cat({head, write}), {"close"}},
      {false, false, head, {"close"}},
  };
  for (const auto& c : cases) {
    S->SetCanRead(c.Read);
    S->SetCanWrite(c.Write);
    // The two sizes differ from each other and from the 16384 that a LoopbackSocket component
    // starts with, so a swapped or ignored size changes the trace.
    S->SetSendBufSize(4096);
    S->SetRecvBufSize(8192);
    SocketDouble::Get().ClearCalls();
    S->SetActived(true);
    ASSERT_TRUE(S->Actived()) << c.Read << c.Write;
    EXPECT_EQ(SocketTrace(), c.Open) << "CanRead " << c.Read << " CanWrite " << c.Write;
    SocketDouble::Get().ClearCalls();
    S->SetActived(false);
    EXPECT_EQ(SocketTrace(), c.Close) << "CanRead " << c.Read << " CanWrite " << c.Write;
    EXPECT_EQ(S->SocketHandle(), sys::kNoSocket);
  }
}

// The first round uses the real lookup and expects IPPROTO_UDP. The second fakes 0, which the
// system accepts for a datagram socket, so the open still succeeds while a hard-coded protocol
// number would be caught.
TEST_F(OpenClose, TheSocketGetsTheProtocolNumberThatTheLookupGave) {
  for (std::optional<int> faked : {std::optional<int>{}, std::optional<int>{0}}) {
    SocketDouble::Get().SetProtocolNumber(faked);
    SocketDouble::Get().ClearCalls();
    S->SetActived(true);
    ASSERT_TRUE(S->Actived());
    auto sockets = SocketDouble::Get().Calls("socket");
    ASSERT_EQ(sockets.size(), 2u);  // its own and the group's
    for (const auto& made : sockets) EXPECT_EQ(made.Protocol, faked.value_or(IPPROTO_UDP));
    S->SetActived(false);
  }
}

TEST_F(OpenClose, PortIsTheLowSixteenBitsOfGroupPort) {
  // Without reading there is no group socket, so exactly one bind is recorded and binds[0] is the
  // component's own.
  S->SetCanRead(false);
  // -1 has all bits set, so its low sixteen are 0xFFFF, or 65535. Both the bind and the
  // destination of the send must show that port.
  S->SetGroupPort(-1);
  SocketDouble::Get().ClearCalls();
  S->SetActived(true);
  ASSERT_TRUE(S->Actived());
  auto binds = SocketDouble::Get().Calls("bind");
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(ntohs(binds[0].Address.sin_port), 65535);
  ASSERT_TRUE(S->Send("x", 1));
  EXPECT_EQ(ntohs(SocketDouble::Get().Calls("sendto")[0].Address.sin_port), 65535);
}

// A row makes one step fail, checks that the component is closed and the descriptor count
// unchanged, then destroys it and opens a new one. For example, the second bind is the group
// socket's: both sockets exist by then, so two closes are expected.
TEST_F(OpenClose, EveryFailingStepLeavesNothingHeldAndALaterOpenWorks) {
  // Not a socket call: the receive thread cannot be started.
  static constexpr const char* kNoThread = "no receive thread";
  // Nor is this one: no wait set can be made, whichever way the receiver would wait.
  static constexpr const char* kNoWaitSet = "no wait set";
  // The nth such call fails; the sockets made by then are closed again, and so is the wait set
  // of an open whose receive thread could not start.
  struct Case {
    const char* Call;
    // Narrows a setsockopt row to one option; rows for other calls carry -1.
    int Option;
    int Nth;
    // Counts closes of sockets only. The wait set's close is counted apart in the loop below.
    std::size_t Closes;
  } cases[] = {
      {"getprotobyname", -1, 1, 0},
      {"socket", -1, 1, 0},
      {"setsockopt", SO_REUSEADDR, 1, 1},
      {"bind", -1, 1, 1},
      {"setsockopt", SO_SNDBUF, 1, 1},
      {"setsockopt", IP_MULTICAST_IF, 1, 1},
      {"setsockopt", IP_MULTICAST_TTL, 1, 1},
      {"setsockopt", SO_RCVBUF, 1, 1},
      // The group's socket.
      {"socket", -1, 2, 1},
      {"setsockopt", SO_REUSEADDR, 2, 2},
      {"setsockopt", IP_MULTICAST_ALL, 1, 2},
      {"bind", -1, 2, 2},
      {"setsockopt", SO_RCVBUF, 2, 2},
      {"setsockopt", IP_ADD_MEMBERSHIP, 1, 2},
      // The receiver's wait set.
      {kNoWaitSet, -1, 1, 2},
      {kNoThread, -1, 1, 2},
  };
  test::Collector got;
  // An open without a handler starts no receive thread, so the row in which the thread cannot
  // start needs one set.
  S->SetOnRecv(got.Handler());
  for (const auto& c : cases) {
    const std::string what =
        std::string(c.Call) + " " + std::to_string(c.Option) + " #" + std::to_string(c.Nth);
    const int fds = test::OpenDescriptorCount();
    SocketDouble::Get().ClearCalls();
    // This compares pointers, not text. It works because the row holds this very constant; a
    // literal with the same words in the table might not match.
    if (c.Call == kNoThread) {
      // In force until the end of this block, so the open that fails is covered and the later one
      // can start its thread.
      const test::ThreadsCannotStart noThread;
      S->SetActived(true);
    } else if (c.Call == kNoWaitSet) {
      // The test does not know which kind of wait set the receiver will ask for, so the first
      // attempt at either is made to fail.
      SocketDouble::Get().Fail("epoll_create", -1, 1, EMFILE);
      SocketDouble::Get().Fail("uring_setup", -1, 1, EMFILE);
      S->SetActived(true);
    } else {
      SocketDouble::Get().Fail(c.Call, c.Option, c.Nth);
      S->SetActived(true);
    }
    EXPECT_FALSE(S->Actived()) << what;
    EXPECT_EQ(S->SocketHandle(), sys::kNoSocket) << what;
    EXPECT_EQ(test::OpenDescriptorCount(), fds) << what;
    std::size_t closes = 0, waitSetsClosed = 0;
    for (const auto& call : SocketDouble::Get().Calls()) {
      // An epoll set also ends in a call named close, so it is told apart by its Text to keep it
      // out of the socket count.
      const bool waitSet =
          call.Name == "uring_exit" || (call.Name == "close" && call.Text == "wait set");
      waitSetsClosed += waitSet;
      closes += call.Name == "close" && !waitSet;
    }
    EXPECT_EQ(closes, c.Closes) << what;
    EXPECT_EQ(waitSetsClosed, c.Call == kNoThread ? 1u : 0u) << what;
    std::size_t leaves = 0;
    for (const auto& call : SocketDouble::Get().Calls("setsockopt"))
      leaves += call.Level == IPPROTO_IP && call.Option == IP_DROP_MEMBERSHIP;
    // Only the failed start of the receiver comes after a join, which its close undoes.
    EXPECT_EQ(leaves, c.Call == kNoThread ? 1u : 0u) << what;

    SocketDouble::Get().ClearCalls();
    S.reset();  // a failed open leaves nothing for the destructor to close
    EXPECT_TRUE(SocketDouble::Get().Calls("close").empty()) << what;
    S = test::LoopbackSocket(At);
    S->SetOnRecv(got.Handler());
    S->SetActived(true);
    EXPECT_TRUE(S->Actived()) << what;
    S->SetActived(false);
  }
  // Coalescing is optional: a kernel without UDP_GRO still opens.
  SocketDouble::Get().Fail("setsockopt", UDP_GRO, 1, ENOPROTOOPT);
  // Armed a second time because both the component's own socket and the group's set UDP_GRO during
  // one open.
  SocketDouble::Get().Fail("setsockopt", UDP_GRO, 1, ENOPROTOOPT);
  S->SetActived(true);
  EXPECT_TRUE(S->Actived());
}

// Whether this network namespace's /proc/net/igmp lists `group` on any interface.
bool KernelListsGroup(const std::string& group) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", sys::inet_addr(group.c_str()));
  std::ifstream igmp("/proc/net/igmp");
  for (std::string line; std::getline(igmp, line);)
    if (line.find(hex) != std::string::npos) return true;
  return false;
}

TEST_F(OpenClose, ConnectOrAddToGroupOnAnOpenComponentChangesNothing) {
  for (bool connect : {true, false}) {
    SCOPED_TRACE(connect ? "Connect" : "AddToGroup");
    // The inner assignment updates At before the socket is built from it. A new group for each
    // round keeps the kernel's list from showing a membership left by the round before.
    S = test::LoopbackSocket(At = test::FreshEndpoint());
    S->SetActived(true);
    ASSERT_TRUE(S->Actived());
    // Shows that the lookup does find a joined group, without which the check after the reset
    // would prove nothing.
    ASSERT_TRUE(KernelListsGroup(At.Group));
    const int fd = S->SocketHandle(), fds = test::OpenDescriptorCount();
    SocketDouble::Get().ClearCalls();
    if (connect)
      EXPECT_FALSE(S->Connect());
    else
      EXPECT_EQ(S->AddToGroup(), -1);
    EXPECT_TRUE(SocketDouble::Get().Calls().empty()) << "no second socket";
    EXPECT_EQ(S->LastError(), std::string(connect ? "Connect" : "AddToGroup") +
                                  ": the component is open already (socket " + std::to_string(fd) +
                                  "); nothing changed");
    EXPECT_EQ(S->LastErrorCode(), TMulticastError::AlreadyOpen);
    EXPECT_TRUE(S->Actived());
    EXPECT_EQ(S->SocketHandle(), fd);
    EXPECT_EQ(test::OpenDescriptorCount(), fds);
    S.reset();
    EXPECT_FALSE(KernelListsGroup(At.Group)) << "a socket stayed in the group";
  }
}

TEST_F(OpenClose, CloseLeavesOnlyWhenJoinedAndClosesTheSocketOnce) {
  S->SetActived(true);
  ASSERT_TRUE(S->Actived());
  const int fd = S->SocketHandle();
  // Cleared once, after the open, so the trace below spans both closes and the destructor and must
  // still hold the calls of just one close.
  SocketDouble::Get().ClearCalls();
  S->SetActived(false);
  S->SetActived(false);  // closed already: nothing at all
  S.reset();
  EXPECT_EQ(SocketTrace(),
            (Trace{"setsockopt IPPROTO_IP IP_DROP_MEMBERSHIP " + At.Group + ",127.0.0.1/8",
                   "close wait set", "close", "close"}));
  EXPECT_EQ(SocketDouble::Get().CallsOn(fd).size(), 1u);  // its close; the leave is the group's
}

TEST_F(OpenClose, NeverOpenedOrClosedComponentsMakeNoSocketCall) {
  SocketDouble::Get().ClearCalls();
  EXPECT_FALSE(S->Send("x", 1));
  S->SetActived(false);
  S.reset();
  EXPECT_TRUE(SocketDouble::Get().Calls().empty());

  S = test::LoopbackSocket(At);
  S->SetActived(true);
  S->SetActived(false);
  // Drops the calls of the open and close just made, so what follows belongs to the Send on the
  // closed component.
  SocketDouble::Get().ClearCalls();
  EXPECT_FALSE(S->Send("x", 1));
  EXPECT_TRUE(SocketDouble::Get().Calls().empty());
}

TEST_F(OpenClose, WhileOpenEveryConfigurationWriterIgnoresItsValue) {
  SocketDouble::Get().SetHostAddresses(std::vector<String>{"127.0.0.1", "127.0.0.2"});
  S->SetActived(true);
  ASSERT_TRUE(S->Actived());
  SocketDouble::Get().ClearCalls();
  S->SetLocalIP("127.0.0.2");
  S->SetCanRead(false);
  S->SetCanWrite(false);
  S->SetSendBufSize(4096);
  S->SetRecvBufSize(4096);
  S->SetGroupAddress("239.1.2.3");
  S->SetGroupPort(1234);
  S->SetActived(true);  // open already: nothing
  EXPECT_TRUE(SocketDouble::Get().Calls().empty()) << "no lookup, no second socket";
  EXPECT_EQ(S->LocalAddress(), "127.0.0.1");
  EXPECT_TRUE(S->CanRead());
  EXPECT_TRUE(S->CanWrite());
  EXPECT_EQ(S->SendBufSize(), 16384);
  EXPECT_EQ(S->RecvBufSize(), 16384);
  EXPECT_EQ(S->GroupAddress(), At.Group);
  EXPECT_EQ(S->GroupPort(), At.Port);
}

TEST_F(OpenClose, DestroyingAnOpenOwnedComponentClosesItAndLeavesTheOwner) {
  TComponent owner(nullptr);
  auto* s = new TMulticastSocket(&owner);
  s->SetLocalIP("127.0.0.1");
  s->SetGroupAddress(At.Group);
  s->SetGroupPort(At.Port);
  test::Collector got;
  s->SetOnRecv(got.Handler());
  SocketDouble::Get().ClearCalls();
  s->SetActived(true);
  ASSERT_TRUE(s->Actived());
  const auto made = SocketDouble::Get().Calls("socket");
  ASSERT_EQ(made.size(), 2u);
  // The open makes the component's own socket first and the group's second, and the recorded
  // result of a socket call is its descriptor.
  const long own = made[0].Result, group = made[1].Result;
  EXPECT_EQ(own, s->SocketHandle());
  SocketDouble::Get().ClearCalls();
  delete s;
  // A component left in the list would leave the owner pointing at freed memory.
  EXPECT_EQ(owner.ComponentCount(), 0);
  Trace onSockets;
  // Selecting by descriptor leaves out the wait set's close, which may fall at another point
  // depending on how the receiver waits. The calls stay in recorded order, so the comparison
  // checks the sequence across both sockets.
  for (const auto& c : SocketDouble::Get().Calls())
    if ((c.Fd == own || c.Fd == group) &&
        (c.Name == "shutdown" || c.Name == "setsockopt" || c.Name == "close"))
      onSockets.push_back((c.Fd == group ? "group " : "own ") + Describe(c));
  // The stop shuts the group socket's read side (which ends the receiver's wait) before the
  // leave and the closes.
  EXPECT_EQ(onSockets,
            (Trace{"group shutdown",
                   "group setsockopt IPPROTO_IP IP_DROP_MEMBERSHIP " + At.Group + ",127.0.0.1/8",
                   "group close", "own close"}));
}

}  // namespace
}  // namespace skylark
