// SourceAddress, TimeToLive, MulticastLoop and KernelRecvBufSize: their writers, the calls
// they add to the open and the close, and what they do to the datagrams.
#include <skylark/MulticastSocket.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/sockets.h"
#include "tests/support/Collector.h"
#include "tests/support/RawSockets.h"
#include "tests/support/SocketDouble.h"
#include "tests/support/VethNamespace.h"

namespace skylark {
namespace {

using test::SocketDouble;
using namespace std::chrono_literals;

// Expects network byte order, as the membership structures hold their addresses. Values parsed
// from text as numbers must go through htonl first, as SourceFilters does.
std::string Text(in_addr_t a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The joins and leaves that the open and the close made, as "ADD_SOURCE g,i,s" lines.
std::vector<std::string> Memberships() {
  std::vector<std::string> out;
  for (const auto& c : SocketDouble::Get().Calls("setsockopt")) {
    // The same option number can mean something else at another level, so the level is checked
    // before the number is looked up.
    if (c.Level != IPPROTO_IP) continue;
    const char* name = c.Option == IP_ADD_MEMBERSHIP           ? "ADD"
                       : c.Option == IP_DROP_MEMBERSHIP        ? "DROP"
                       : c.Option == IP_ADD_SOURCE_MEMBERSHIP  ? "ADD_SOURCE"
                       : c.Option == IP_DROP_SOURCE_MEMBERSHIP ? "DROP_SOURCE"
                                                               : nullptr;
    if (name == nullptr) continue;
    in_addr_t a[3] = {};
    // On Linux a plain membership holds group and interface, and a source membership adds the
    // source as a third address. Copying at most twelve bytes serves both, and the third element
    // stays zero for the shorter one.
    std::memcpy(a, c.Value.data(), std::min<std::size_t>(c.Value.size(), sizeof a));
    std::string line = std::string(name) + " " + Text(a[0]) + "," + Text(a[1]);
    // The length given to the call, 12 against 8, decides whether the third address is printed, so
    // "ADD g,i" and "ADD_SOURCE g,i,s" keep their different shapes.
    if (c.Length == sizeof(ip_mreq_source)) line += "," + Text(a[2]);
    out.push_back(line);
  }
  return out;
}

// The source filters of this network namespace for `group`, as /proc/net/mcfilter lists them:
// "lo 127.0.0.2 INC 1" for each source.
std::vector<std::string> SourceFilters(const std::string& group) {
  // The calling thread's namespace: /proc/net is the main thread's.
  std::ifstream in("/proc/thread-self/net/mcfilter");
  std::string line;
  std::getline(in, line);  // the heading
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string index, device, mca, src;
    int inc = 0, exc = 0;
    // Reads the columns in the file's order and skips a line that does not have all six.
    if (!(fields >> index >> device >> mca >> src >> inc >> exc)) continue;
    // The words are the addresses' network-order values printed as numbers.
    if (Text(htonl(std::stoul(mca, nullptr, 16))) != group) continue;
    // For example 0x7f000002 passes through htonl into the order Text expects and comes out as
    // 127.0.0.2. Base 16 lets stoul accept the 0x prefix.
    out.push_back(device + " " + Text(htonl(std::stoul(src, nullptr, 16))) + " INC " +
                  std::to_string(inc) + " EXC " + std::to_string(exc));
  }
  return out;
}

// Runs a table of values on both sides of the limits, such as 255 and 256 or 2048 and 2047. Each
// row checks what the property reads afterwards, the start of the error text, and the error code.
TEST(OptionWriters, EachTakesItsRangeAndRefusesTheRestWithItsRule) {
  const String sources =
      " refused: %; takes empty to join from any source, or the IPv4 unicast addresses of the "
      "senders to join from, separated by commas";
  // Puts the problem in place of the % in a copy of the rule, so the template can be used again.
  // "names no address" gives " refused: names no address; takes empty to join from any source",
  // and so on.
  auto source = [&](const char* problem) {
    String reason = sources;
    return reason.replace(reason.find('%'), 1, problem);
  };
  using Write = std::function<void(TMulticastSocket&)>;
  using Read = std::function<String(const TMulticastSocket&)>;
  // The four readers turn a string, a number or a flag into text, so that one After column can
  // serve all the properties.
  const Read readSources = [](auto& s) { return s.SourceAddress(); };
  const Read readTtl = [](auto& s) { return std::to_string(s.TimeToLive()); };
  const Read readLoop = [](auto& s) { return String(s.MulticastLoop() ? "True" : "False"); };
  const Read readBuffer = [](auto& s) { return std::to_string(s.KernelRecvBufSize()); };
  const String ttlRule =
      " refused: takes 0 to 255: the time-to-live of the datagrams sent to "
      "the group";
  const String bufferRule =
      " refused: takes 0 (the group socket's buffer is RecvBufSize) or "
      "2048 to 2147483647 bytes, of which the kernel grants at most "
      "net.core.rmem_max";
  // A refused row expects the value a new component has: an empty list, 10 or 0. The row with an
  // embedded zero byte passes the length 10 explicitly, for eight characters, the zero and the x;
  // without it the string would end at the zero.
  struct Case {
    Write Set;
    Read Get;
    String After;   // what the property reads afterwards
    String Reason;  // empty: taken; a reason that ends in the rule starts with it
  } cases[] = {
      {[](auto& s) { s.SetSourceAddress("10.0.0.9"); }, readSources, "10.0.0.9", ""},
      {[](auto& s) { s.SetSourceAddress(" 10.0.0.9 ,10.0.0.10\t"); }, readSources,
       " 10.0.0.9 ,10.0.0.10\t", ""},
      {[](auto& s) { s.SetSourceAddress(""); }, readSources, "", ""},
      {[](auto& s) { s.SetSourceAddress("224.0.0.9"); }, readSources, "",
       "SourceAddress '224.0.0.9'" + source("224.0.0.9 is a multicast address")},
      {[](auto& s) { s.SetSourceAddress("10.0.0.9,255.255.255.255"); }, readSources, "",
       "SourceAddress '10.0.0.9,255.255.255.255'" +
           source("255.255.255.255 is the broadcast address")},
      {[](auto& s) { s.SetSourceAddress("0.0.0.0"); }, readSources, "",
       "SourceAddress '0.0.0.0'" + source("0.0.0.0 is the wildcard address, no sender")},
      {[](auto& s) { s.SetSourceAddress("240.0.0.1"); }, readSources, "",
       "SourceAddress '240.0.0.1'" + source("240.0.0.1 is a reserved address (240.0.0.0/4)")},
      {[](auto& s) { s.SetSourceAddress("10.0.0.9, 10.0.0.9"); }, readSources, "",
       "SourceAddress '10.0.0.9, 10.0.0.9'" + source("names 10.0.0.9 twice")},
      {[](auto& s) { s.SetSourceAddress("10.0.0.9,"); }, readSources, "",
       "SourceAddress '10.0.0.9,'" + source("has an empty entry between commas")},
      {[](auto& s) { s.SetSourceAddress("  "); }, readSources, "",
       "SourceAddress '  '" + source("names no address")},
      // inet_addr would read these as 10.0.0.1 and 10.0.0.9; the list takes four numbers only.
      {[](auto& s) { s.SetSourceAddress("10.1"); }, readSources, "",
       "SourceAddress '10.1'" + source("'10.1' is not an IPv4 address (four numbers 0 to 255)")},
      {[](auto& s) { s.SetSourceAddress(String("10.0.0.9\0x", 10)); }, readSources, "",
       "SourceAddress '10.0.0.9'#0'x'" +
           source("'10.0.0.9'#0'x' is not an IPv4 address (four numbers 0 to 255)")},
      {[](auto& s) { s.SetTimeToLive(0); }, readTtl, "0", ""},
      {[](auto& s) { s.SetTimeToLive(255); }, readTtl, "255", ""},
      {[](auto& s) { s.SetTimeToLive(256); }, readTtl, "10", "TimeToLive 256" + ttlRule},
      {[](auto& s) { s.SetTimeToLive(-1); }, readTtl, "10", "TimeToLive -1" + ttlRule},
      {[](auto& s) { s.SetMulticastLoop(false); }, readLoop, "False", ""},
      {[](auto& s) { s.SetKernelRecvBufSize(2048); }, readBuffer, "2048", ""},
      {[](auto& s) { s.SetKernelRecvBufSize(INT_MAX); }, readBuffer, "2147483647", ""},
      {[](auto& s) { s.SetKernelRecvBufSize(0); }, readBuffer, "0", ""},
      {[](auto& s) { s.SetKernelRecvBufSize(2047); }, readBuffer, "0",
       "KernelRecvBufSize 2047" + bufferRule},
      {[](auto& s) { s.SetKernelRecvBufSize(-4096); }, readBuffer, "0",
       "KernelRecvBufSize -4096" + bufferRule},
  };
  for (const Case& c : cases) {
    // A new component for each row, so an After of "10" for TimeToLive 256 shows the starting
    // value kept, not one left by an earlier row.
    TMulticastSocket s(nullptr);
    c.Set(s);
    EXPECT_EQ(c.Get(s), c.After) << c.Reason;
    // Compares only as many characters as the reason has. For a row that is taken this is empty
    // against empty and holds whatever LastError says, so the error code below is what shows that
    // the value was accepted.
    EXPECT_EQ(s.LastError().substr(0, c.Reason.size()), c.Reason);
    EXPECT_EQ(s.LastErrorCode(),
              c.Reason.empty() ? std::error_code() : make_error_code(TMulticastError::ValueRefused))
        << c.Reason;
  }
}

TEST(OptionWriters, WhileOpenEachIsIgnoredAndSaysSo) {
  auto s = test::LoopbackSocket(test::FreshEndpoint());
  s->SetActived(true);
  ASSERT_TRUE(s->Actived()) << s->LastError();
  // These values are all within the ranges the writers take, so the open component is the one
  // reason to turn them down. 1 << 20 is the 1048576 in the message.
  const struct {
    std::function<void(TMulticastSocket&)> Write;
    const char* Reason;
  } cases[] = {
      {[](auto& s) { s.SetSourceAddress("127.0.0.2"); },
       "SourceAddress '127.0.0.2' ignored: the component is open"},
      {[](auto& s) { s.SetTimeToLive(1); }, "TimeToLive 1 ignored: the component is open"},
      {[](auto& s) { s.SetMulticastLoop(false); },
       "MulticastLoop False ignored: the component is open"},
      {[](auto& s) { s.SetKernelRecvBufSize(1 << 20); },
       "KernelRecvBufSize 1048576 ignored: the component is open"},
  };
  for (const auto& c : cases) {
    c.Write(*s);
    EXPECT_EQ(s->LastError(), c.Reason);
    EXPECT_EQ(s->LastErrorCode(), TMulticastError::IgnoredWhileOpen);
  }
  // Checked after all four writes, so it also catches a writer that reported its value ignored but
  // stored it.
  EXPECT_EQ(s->SourceAddress(), "");
  EXPECT_EQ(s->TimeToLive(), 10);
  EXPECT_TRUE(s->MulticastLoop());
  EXPECT_EQ(s->KernelRecvBufSize(), 0);
}

// At is declared before S because S is built from it. A test body may close or reset S; otherwise
// its destructor closes it once the body and its locals are gone.
class SourceJoins : public testing::Test {
 protected:
  test::Endpoint At = test::FreshEndpoint();
  std::unique_ptr<TMulticastSocket> S = test::LoopbackSocket(At);
};

// In a namespace of its own: the kernel lists the filters of every socket of the namespace, a
// page per read, and while the suite's other tests join and leave on the same link a read can
// miss lines.
TEST(SourceJoinsAlone, JoinEachSourceOnTheGroupSocketAndLeaveEachAtTheClose) {
  // Returns an empty string when the body could run and otherwise the reason it could not, which
  // becomes the skip message at the end.
  const std::string cannot = test::InVethNamespace([](const test::VethPair&) {
    const test::Endpoint at = test::FreshEndpoint();
    auto s = test::LoopbackSocket(at);
    const std::string on = at.Group + ",127.0.0.1";
    // Sources is the text given to the property, Open and Close are the joins and leaves in call
    // order, and Filters is the kernel's own list while open. An empty source list makes one plain
    // join and leaves no filter line.
    struct Case {
      const char* Sources;
      std::vector<std::string> Open, Close, Filters;
    } cases[] = {
        {"", {"ADD " + on}, {"DROP " + on}, {}},
        {"127.0.0.2",
         {"ADD_SOURCE " + on + ",127.0.0.2"},
         {"DROP_SOURCE " + on + ",127.0.0.2"},
         {"lo 127.0.0.2 INC 1 EXC 0"}},
        {"127.0.0.3, 10.0.0.9",
         {"ADD_SOURCE " + on + ",127.0.0.3", "ADD_SOURCE " + on + ",10.0.0.9"},
         {"DROP_SOURCE " + on + ",127.0.0.3", "DROP_SOURCE " + on + ",10.0.0.9"},
         {"lo 10.0.0.9 INC 1 EXC 0", "lo 127.0.0.3 INC 1 EXC 0"}},
    };
    for (const Case& c : cases) {
      // One component serves all rows. This write takes effect because the row before ended with a
      // close; on an open component it would be ignored.
      s->SetSourceAddress(c.Sources);
      SocketDouble::Get().ClearCalls();
      s->SetActived(true);
      ASSERT_TRUE(s->Actived()) << s->LastError();
      EXPECT_EQ(Memberships(), c.Open) << c.Sources;
      // The second socket made is the group's. at() throws if the open made fewer than two,
      // instead of reading past the end.
      const int group = SocketDouble::Get().Calls("socket").at(1).Result;
      for (const auto& call : SocketDouble::Get().Calls("setsockopt"))
        if (call.Option == IP_ADD_SOURCE_MEMBERSHIP) {
          EXPECT_EQ(call.Fd, group);
        }
      auto filters = SourceFilters(at.Group);
      std::sort(filters.begin(), filters.end());
      EXPECT_EQ(filters, c.Filters) << c.Sources;
      SocketDouble::Get().ClearCalls();
      s->SetActived(false);
      EXPECT_EQ(Memberships(), c.Close) << c.Sources;
      // Asks the kernel itself, since matching leave calls alone would not show that the filters
      // are gone.
      EXPECT_EQ(SourceFilters(at.Group), std::vector<std::string>{}) << c.Sources;
    }
  });
  if (!cannot.empty()) GTEST_SKIP() << cannot;
}

TEST_F(SourceJoins, AJoinThatFailsNamesItsSourceAndLeavesNothingHeld) {
  S->SetSourceAddress("127.0.0.2,127.0.0.3");
  SocketDouble::Get().Fail("setsockopt", IP_ADD_SOURCE_MEMBERSHIP, 2, EADDRNOTAVAIL);
  S->SetActived(true);
  EXPECT_FALSE(S->Actived());
  EXPECT_EQ(S->LastError(), "join " + At.Group +
                                " from source 127.0.0.3 on 127.0.0.1 (IP_ADD_SOURCE_MEMBERSHIP): "
                                "Cannot assign requested address");
  EXPECT_EQ(S->LastErrorCode(), std::errc::address_not_available);
  EXPECT_EQ(S->SocketHandle(), sys::kNoSocket);
  EXPECT_EQ(SourceFilters(At.Group), std::vector<std::string>{});
  // Cleared after the failed open, so that what remains to be seen is what the destructor does.
  SocketDouble::Get().ClearCalls();
  S.reset();
  EXPECT_TRUE(SocketDouble::Get().Calls().empty()) << "the failed open held nothing";
}

TEST_F(SourceJoins, MoreSourcesThanTheSystemTakesFailWithItsLimitNamed) {
  std::ifstream in("/proc/sys/net/ipv4/igmp_max_msf");
  int limit = 0;
  if (!(in >> limit) || limit > 200) GTEST_SKIP() << "net.ipv4.igmp_max_msf cannot be read here";
  String sources;
  for (int i = 1; i <= limit + 1; ++i)
    sources += String(i > 1 ? "," : "") + "10.0.1." + std::to_string(i);
  // The writer takes the long list, as the limit belongs to the system and shows up only when the
  // open joins the sources.
  S->SetSourceAddress(sources);
  S->SetActived(true);
  EXPECT_FALSE(S->Actived());
  EXPECT_EQ(S->LastError(),
            "join " + At.Group + " from source 10.0.1." + std::to_string(limit + 1) +
                " on 127.0.0.1 (IP_ADD_SOURCE_MEMBERSHIP), source " + std::to_string(limit + 1) +
                " of " + std::to_string(limit + 1) + " (net.ipv4.igmp_max_msf " +
                std::to_string(limit) + "): No buffer space available");
  EXPECT_EQ(SourceFilters(At.Group), std::vector<std::string>{});
}

// Senders bound to 127.0.0.1 and 127.0.0.2, and components on one port that join the group
// from one of them, from the other, and from any source.
TEST_F(SourceJoins, OnlyTheJoinedSourcesDatagramsArriveAndUnicastStillDoes) {
  test::Collector fromOne, fromTwo, fromAny;
  S->SetSourceAddress("127.0.0.2");
  S->SetOnRecv(fromTwo.Handler());
  // Shares address and port with S, which works because the open sets SO_REUSEADDR before it
  // binds.
  auto one = test::LoopbackSocket(At);
  one->SetSourceAddress("127.0.0.1");
  one->SetOnRecv(fromOne.Handler());
  auto any = test::LoopbackSocket(At);
  any->SetOnRecv(fromAny.Handler());
  for (auto* s : {S.get(), one.get(), any.get()}) {
    s->SetActived(true);
    ASSERT_TRUE(s->Actived()) << s->LastError();
  }
  // Binding the senders to different loopback addresses gives their datagrams the source addresses
  // that the joins filter on.
  test::RawSender first("127.0.0.1"), second("127.0.0.2");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(first.SendTo(At.Group, At.Port, "1:" + std::to_string(i)));
    ASSERT_TRUE(second.SendTo(At.Group, At.Port, "2:" + std::to_string(i)));
  }
  // Three datagrams from each of two senders make six for the unfiltered component. The filtered
  // ones wait for three, which wrong datagrams could also satisfy, so their texts are compared at
  // the end.
  ASSERT_TRUE(fromAny.WaitFor(6));
  ASSERT_TRUE(fromOne.WaitFor(3));
  ASSERT_TRUE(fromTwo.WaitFor(3));
  // Unicast to the component's own address and port comes from any sender. (The kernel gives
  // unicast to one of the sockets that share an address and port, so the others close first.)
  one->SetActived(false);
  any->SetActived(false);
  ASSERT_TRUE(first.SendTo("127.0.0.1", At.Port, "unicast"));
  ASSERT_TRUE(fromTwo.WaitFor(4));
  // Stops the deliveries to fromTwo before its contents are compared. S is a fixture member and
  // outlives that local collector, so it must not stay open past the end of the body.
  S->SetActived(false);
  auto texts = [](const test::Collector& c) {
    std::vector<std::string> t;
    for (const auto& d : c.Got()) t.push_back(d.FromIP + " " + d.Text());
    return t;
  };
  EXPECT_EQ(texts(fromOne),
            (std::vector<std::string>{"127.0.0.1 1:0", "127.0.0.1 1:1", "127.0.0.1 1:2"}));
  // The unicast socket and the group socket are waited on together, so the unicast datagram
  // may come before the last ones from the group.
  auto two = texts(fromTwo);
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<std::string>{"127.0.0.1 unicast", "127.0.0.2 2:0", "127.0.0.2 2:1",
                                           "127.0.0.2 2:2"}));
  // Still six, because this component was closed before the unicast datagram was sent.
  EXPECT_EQ(fromAny.Count(), 6u);
}

// What the open set on the sockets, read back from the kernel while open.
struct SocketOptions {
  // -1 stands for not read. ReadBack gives -2 when the call fails, and neither equals a value the
  // tests expect.
  int TimeToLive = -1, Loop = -1, GroupRecvBuf = -1;
};

// Goes to the system's getsockopt directly, so these reads are not among the recorded calls. The
// test that counts getsockopt calls after using this function relies on that.
SocketOptions ReadBack(const TMulticastSocket& s, int groupSocket) {
  auto get = [](int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, option, &value, &length) == 0 ? value : -2;
  };
  // Time-to-live and loop are read from the component's own socket, the one that sends, and the
  // buffer size from the group's.
  return {get(s.SocketHandle(), IPPROTO_IP, IP_MULTICAST_TTL),
          get(s.SocketHandle(), IPPROTO_IP, IP_MULTICAST_LOOP),
          get(groupSocket, SOL_SOCKET, SO_RCVBUF)};
}

// Gives 0 if the file cannot be read or parsed, which falls below the minimum that both callers
// test for and so makes them skip.
long RecvBufLimit() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  long limit = 0;
  return in >> limit ? limit : 0;
}

TEST(SocketOptions, TheOpenSetsTimeToLiveLoopAndTheGroupSocketsBuffer) {
  const long limit = RecvBufLimit();
  if (limit < 65536) GTEST_SKIP() << "net.core.rmem_max cannot be read here, or is tiny";
  // Capped at the system's limit so that the request is granted in full and LastError stays empty.
  // With a limit of 212992 the test asks for 212992 and expects to read back 425984.
  const int big = static_cast<int>(std::min<long>(limit, 1 << 20));
  // A Kernel of 0 leaves the group socket at RecvBufSize, 16384 here, so those rows expect 32768
  // to be read back.
  struct Case {
    int TimeToLive;
    bool Loop;
    int Kernel;
    SocketOptions Expected;  // Linux keeps twice the buffer granted
  } cases[] = {
      {10, true, 0, {10, 1, 2 * 16384}},
      {0, false, 0, {0, 0, 2 * 16384}},
      {255, true, big, {255, 1, 2 * big}},
  };
  for (const Case& c : cases) {
    auto s = test::LoopbackSocket(test::FreshEndpoint());
    s->SetTimeToLive(c.TimeToLive);
    s->SetMulticastLoop(c.Loop);
    s->SetKernelRecvBufSize(c.Kernel);
    SocketDouble::Get().ClearCalls();
    s->SetActived(true);
    ASSERT_TRUE(s->Actived()) << s->LastError();
    EXPECT_EQ(s->LastError(), "");
    // The calls were cleared just before the open, so index 1 is this round's group socket and not
    // one from an earlier row.
    const auto got = ReadBack(*s, SocketDouble::Get().Calls("socket").at(1).Result);
    EXPECT_EQ(got.TimeToLive, c.Expected.TimeToLive);
    EXPECT_EQ(got.Loop, c.Expected.Loop);
    EXPECT_EQ(got.GroupRecvBuf, c.Expected.GroupRecvBuf) << c.Kernel;
    // The loop is set only where it is turned off, and the buffer read back only where it was
    // asked for: a component at the defaults makes exactly the calls it always made.
    std::size_t loops = 0;
    for (const auto& call : SocketDouble::Get().Calls("setsockopt"))
      loops += call.Level == IPPROTO_IP && call.Option == IP_MULTICAST_LOOP;
    EXPECT_EQ(loops, c.Loop ? 0u : 1u);
    EXPECT_EQ(SocketDouble::Get().Calls("getsockopt").size(), c.Kernel != 0 ? 1u : 0u);
  }
}

TEST(SocketOptions, ABufferLargerThanTheSystemGrantsOpensAndSaysWhatWasGranted) {
  const long limit = RecvBufLimit();
  // The upper bound keeps twice the limit within the 32-bit property. The lower one keeps the
  // request at 8192 or more, above the smallest size the writer takes.
  if (limit < 4096 || limit > INT_MAX / 4) GTEST_SKIP() << "net.core.rmem_max: " << limit;
  auto s = test::LoopbackSocket(test::FreshEndpoint());
  // Asks for exactly double what the system grants: with a limit of 212992, 425984 is requested
  // and 212992 is reported as granted.
  s->SetKernelRecvBufSize(static_cast<std::int32_t>(2 * limit));
  s->SetActived(true);
  ASSERT_TRUE(s->Actived());
  // A reduced buffer does not fail the open; it is reported while the component is open. The
  // message gives the size granted, not the doubled number that Linux reads back.
  EXPECT_EQ(s->LastError(), "KernelRecvBufSize " + std::to_string(2 * limit) +
                                ": the kernel granted " + std::to_string(limit) +
                                " bytes (net.core.rmem_max " + std::to_string(limit) + ")");
  EXPECT_EQ(s->LastErrorCode(), TMulticastError::RecvBufCapped);
  s->SetActived(false);
  // The note about the buffer belongs to the open it describes, and the close clears it.
  EXPECT_EQ(s->LastError(), "");
}

// The rows pick values that make the option's call happen at all: the loop, for one, is set only
// when it is turned off. The error must name the step together with the value tried.
TEST(SocketOptions, EachOptionsFailureNamesItsStepAndHoldsNothing) {
  struct Case {
    std::function<void(TMulticastSocket&)> Set;
    int Option;
    const char* Step;
  } cases[] = {
      {[](auto& s) { s.SetTimeToLive(32); }, IP_MULTICAST_TTL, "setsockopt IP_MULTICAST_TTL 32"},
      {[](auto& s) { s.SetMulticastLoop(false); }, IP_MULTICAST_LOOP,
       "setsockopt IP_MULTICAST_LOOP 0"},
      // The second SO_RCVBUF is the group socket's.
      {[](auto& s) { s.SetKernelRecvBufSize(1 << 20); }, SO_RCVBUF,
       "setsockopt SO_RCVBUF 1048576 on the group socket"},
  };
  for (const Case& c : cases) {
    auto s = test::LoopbackSocket(test::FreshEndpoint());
    c.Set(*s);
    // SO_RCVBUF is set on the component's own socket first, so the group's is the second such
    // call. The other two options are set once per open.
    SocketDouble::Get().Fail("setsockopt", c.Option, c.Option == SO_RCVBUF ? 2 : 1, EIO);
    s->SetActived(true);
    EXPECT_FALSE(s->Actived());
    EXPECT_EQ(s->LastError(), std::string(c.Step) + ": Input/output error");
    EXPECT_EQ(s->SocketHandle(), sys::kNoSocket);
  }
}

TEST(SocketOptions, ADatagramCarriesTheTimeToLiveSet) {
  const test::Endpoint at = test::FreshEndpoint();
  // Joined before anything is sent and kept for all rounds. A round receives its datagram before
  // the next is sent, so a time-to-live cannot be matched to the wrong one.
  test::RawReceiver receiver(at.Group, at.Port);
  ASSERT_TRUE(receiver.Ok());
  for (int ttl : {1, 32, 255}) {
    auto s = test::LoopbackSocket(at);
    // Sending needs only the component's own socket, so no group socket and no receive thread take
    // part.
    s->SetCanRead(false);
    s->SetTimeToLive(ttl);
    s->SetActived(true);
    ASSERT_TRUE(s->Send("ttl", 3)) << s->LastError();
    const auto got = receiver.Receive(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->TTL, ttl);
  }
}

}  // namespace
}  // namespace skylark
