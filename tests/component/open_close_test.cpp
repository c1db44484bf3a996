// The open and the close as the socket layer sees them, through the recording double.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include <skylark/MulticastSocket.h>
#include "platform/sockets.h"
#include "tests/support/Collector.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::SocketCall;
using test::SocketDouble;
using Trace = std::vector<std::string>;

std::string AddressText(in_addr_t a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// One line per call: the call, its level and option by name, its value and length.
std::string Describe(const SocketCall& c) {
  using Names = std::vector<std::pair<int, const char*>>;
  static const Names kOptions = {{SO_REUSEADDR, "SO_REUSEADDR"},
                                 {SO_SNDBUF, "SO_SNDBUF"},
                                 {SO_RCVBUF, "SO_RCVBUF"},
                                 {SO_ATTACH_FILTER, "SO_ATTACH_FILTER"}};
  static const Names kIpOptions = {
      {IP_MULTICAST_IF, "IP_MULTICAST_IF"},     {IP_MULTICAST_TTL, "IP_MULTICAST_TTL"},
      {IP_ADD_MEMBERSHIP, "IP_ADD_MEMBERSHIP"}, {IP_DROP_MEMBERSHIP, "IP_DROP_MEMBERSHIP"},
      {IP_MULTICAST_ALL, "IP_MULTICAST_ALL"},   {IP_PKTINFO, "IP_PKTINFO"}};
  if (c.Name == "getprotobyname") return "getprotobyname " + c.Text;
  if (c.Name == "socket")
    return std::string("socket ") + (c.Level == AF_INET ? "AF_INET" : "?") +
           ((c.Option & 0xf) == SOCK_DGRAM ? " SOCK_DGRAM" : " ?");
  if (c.Name == "bind")
    return "bind " + AddressText(c.Address.sin_addr.s_addr) + ":" +
           std::to_string(ntohs(c.Address.sin_port)) + "/" + std::to_string(c.Length);
  if (c.Name != "setsockopt") return c.Name;
  std::string line = "setsockopt ";
  const auto& table = c.Level == SOL_SOCKET ? kOptions : kIpOptions;
  line += c.Level == SOL_SOCKET ? "SOL_SOCKET " : c.Level == IPPROTO_IP ? "IPPROTO_IP " : "? ";
  const char* option = "?";
  for (const auto& [number, name] : table)
    if (number == c.Option) option = name;
  line += option;
  in_addr_t a[2] = {};
  std::memcpy(a, c.Value.data(), std::min<std::size_t>(c.Value.size(), 8));
  if (c.Option == SO_ATTACH_FILTER && c.Level == SOL_SOCKET) {
    std::uint16_t instructions = 0;
    std::memcpy(&instructions, c.Value.data(), sizeof instructions);
    line += " " + std::to_string(instructions) + " instructions";
  } else if (c.Option == IP_MULTICAST_IF && c.Level == IPPROTO_IP)
    line += " " + AddressText(a[0]);
  else if (c.Length == 8)
    line += " " + AddressText(a[0]) + "," + AddressText(a[1]);
  else
    line += " " + std::to_string(c.IntValue());
  return line + "/" + std::to_string(c.Length);
}

Trace SocketTrace() {
  Trace t;
  for (const auto& c : SocketDouble::Get().Calls())
    if (c.Name == "getprotobyname" || c.Name == "socket" || c.Name == "setsockopt" ||
        c.Name == "bind" || c.Name == "close" || c.Name == "sendto")
      t.push_back(Describe(c));
  return t;
}

class OpenClose : public testing::Test {
 protected:
  test::Endpoint At = test::FreshEndpoint();
  std::unique_ptr<TMulticastSocket> S = test::LoopbackSocket(At);
  std::string Port = std::to_string(At.Port);
};

TEST_F(OpenClose, TheOpenSetsExactlyItsOptionsInOrderForEachCombination) {
  const Trace head = {"getprotobyname UDP", "socket AF_INET SOCK_DGRAM",
                      "setsockopt SOL_SOCKET SO_REUSEADDR 1/4"};
  const Trace readBind = {"setsockopt IPPROTO_IP IP_MULTICAST_ALL 0/4",
                          "setsockopt SOL_SOCKET SO_ATTACH_FILTER 5 instructions/16",
                          "bind 0.0.0.0:" + Port + "/16"};
  const Trace plainBind = {"bind 127.0.0.1:" + Port + "/16"};
  const Trace write = {"setsockopt SOL_SOCKET SO_SNDBUF 4096/4",
                       "setsockopt IPPROTO_IP IP_MULTICAST_IF 127.0.0.1/4",
                       "setsockopt IPPROTO_IP IP_MULTICAST_TTL 10/4"};
  const Trace join = {"setsockopt SOL_SOCKET SO_RCVBUF 8192/4",
                      "setsockopt IPPROTO_IP IP_ADD_MEMBERSHIP " + At.Group + ",127.0.0.1/8"};
  const Trace leave = {"setsockopt IPPROTO_IP IP_DROP_MEMBERSHIP " + At.Group + ",127.0.0.1/8"};
  auto cat = [](std::initializer_list<Trace> parts) {
    Trace all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    bool Read, Write;
    Trace Open, Close;
  } cases[] = {
      {true, true, cat({head, readBind, write, join}), cat({leave, {"close"}})},
      {true, false, cat({head, readBind, join}), cat({leave, {"close"}})},
      {false, true, cat({head, plainBind, write}), {"close"}},
      {false, false, cat({head, plainBind}), {"close"}},
  };
  for (const auto& c : cases) {
    S->SetCanRead(c.Read);
    S->SetCanWrite(c.Write);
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

TEST_F(OpenClose, TheSocketGetsTheProtocolNumberThatTheLookupGave) {
  for (std::optional<int> faked : {std::optional<int>{}, std::optional<int>{0}}) {
    SocketDouble::Get().SetProtocolNumber(faked);
    SocketDouble::Get().ClearCalls();
    S->SetActived(true);
    ASSERT_TRUE(S->Actived());
    auto sockets = SocketDouble::Get().Calls("socket");
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0].Protocol, faked.value_or(IPPROTO_UDP));
    S->SetActived(false);
  }
}

TEST_F(OpenClose, PortIsTheLowSixteenBitsOfGroupPort) {
  S->SetCanRead(false);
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

TEST_F(OpenClose, EveryFailingStepLeavesNothingHeldAndALaterOpenWorks) {
  // Not a socket call: the receive thread cannot be started.
  static constexpr const char* kNoThread = "no receive thread";
  struct Case {
    const char* Call;
    int Option;
    bool SocketMade;
  } cases[] = {
      {"getprotobyname", -1, false},           {"socket", -1, false},
      {"setsockopt", SO_REUSEADDR, true},      {"setsockopt", IP_MULTICAST_ALL, true},
      {"setsockopt", SO_ATTACH_FILTER, true},  {"bind", -1, true},
      {"setsockopt", SO_SNDBUF, true},         {"setsockopt", IP_MULTICAST_IF, true},
      {"setsockopt", IP_MULTICAST_TTL, true},  {"setsockopt", SO_RCVBUF, true},
      {"setsockopt", IP_ADD_MEMBERSHIP, true}, {kNoThread, -1, true},
  };
  test::Collector got;
  S->SetOnRecv(got.Handler());
  for (const auto& c : cases) {
    const std::string what = std::string(c.Call) + " " + std::to_string(c.Option);
    const int fds = test::OpenDescriptorCount();
    SocketDouble::Get().ClearCalls();
    if (c.Call == kNoThread) {
      const test::ThreadsCannotStart noThread;
      S->SetActived(true);
    } else {
      SocketDouble::Get().Fail(c.Call, c.Option);
      S->SetActived(true);
    }
    EXPECT_FALSE(S->Actived()) << what;
    EXPECT_EQ(S->SocketHandle(), sys::kNoSocket) << what;
    EXPECT_EQ(test::OpenDescriptorCount(), fds) << what;
    EXPECT_EQ(SocketDouble::Get().Calls("close").size(), c.SocketMade ? 1u : 0u) << what;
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
}

TEST_F(OpenClose, CloseLeavesOnlyWhenJoinedAndClosesTheSocketOnce) {
  S->SetActived(true);
  ASSERT_TRUE(S->Actived());
  const int fd = S->SocketHandle();
  SocketDouble::Get().ClearCalls();
  S->SetActived(false);
  S->SetActived(false);  // closed already: nothing at all
  S.reset();
  EXPECT_EQ(
      SocketTrace(),
      (Trace{"setsockopt IPPROTO_IP IP_DROP_MEMBERSHIP " + At.Group + ",127.0.0.1/8", "close"}));
  EXPECT_EQ(SocketDouble::Get().CallsOn(fd).size(), 2u);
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
  s->SetActived(true);
  ASSERT_TRUE(s->Actived());
  const int fd = s->SocketHandle();
  SocketDouble::Get().ClearCalls();
  delete s;
  EXPECT_EQ(owner.ComponentCount(), 0);
  Trace onSocket;
  for (const auto& c : SocketDouble::Get().CallsOn(fd))
    if (c.Name != "recvmmsg") onSocket.push_back(Describe(c));
  // The stop shuts the read side (which ends the receiver's read) before the leave and close.
  EXPECT_EQ(
      onSocket,
      (Trace{"shutdown", "setsockopt IPPROTO_IP IP_DROP_MEMBERSHIP " + At.Group + ",127.0.0.1/8",
             "close"}));
}

}  // namespace
}  // namespace skylark
