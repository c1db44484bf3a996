// Real datagrams through the kernel, on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <skylark/MulticastSocket.h>
#include "tests/support/Collector.h"
#include "tests/support/RawSockets.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::Collector;
using namespace std::chrono_literals;

// Every test starts with a fresh group and port in At. Open reads At when it is called, so a test
// that assigns a new endpoint moves the sockets it opens afterwards.
class Datagrams : public testing::Test {
 protected:
  test::Endpoint At = test::FreshEndpoint();
  // The caller owns the returned socket. The handler it installs writes to got, so declare the
  // collector before the socket: destruction in reverse order then closes the socket first. With a
  // null got no handler is set.
  std::unique_ptr<TMulticastSocket> Open(Collector* got, std::int32_t sendBuf = 16384,
                                         std::int32_t recvBuf = 16384) {
    auto s = test::LoopbackSocket(At);
    s->SetSendBufSize(sendBuf);
    s->SetRecvBufSize(recvBuf);
    if (got) s->SetOnRecv(got->Handler());
    s->SetActived(true);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(s->Actived());
    return s;
  }
};

TEST_F(Datagrams, LeaveFromLocalAddressAndGroupPortWithTTL10) {
  Collector got;
  auto receiver = Open(&got);
  // The component's handler is told the sender's address and port but not the TTL, so a second,
  // raw receiver on the same group and port reads that.
  test::RawReceiver raw(At.Group, At.Port);
  ASSERT_TRUE(raw.Ok());
  auto sender = test::LoopbackSocket(At);
  sender->SetCanRead(false);
  sender->SetActived(true);
  ASSERT_TRUE(sender->Send("hello", 5));

  ASSERT_TRUE(got.WaitFor(1));
  auto d = got.Got()[0];
  EXPECT_EQ(d.Text(), "hello");
  EXPECT_EQ(d.Len, 5);
  EXPECT_EQ(d.FromIP, "127.0.0.1");
  // Port as well as address are checked: the datagram leaves from the group port, not from one the
  // kernel picked for the sender.
  EXPECT_EQ(d.FromPort, At.Port);

  auto r = raw.Receive(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Bytes, "hello");
  EXPECT_EQ(r->FromIP, "127.0.0.1");
  EXPECT_EQ(r->FromPort, At.Port);
  EXPECT_EQ(r->TTL, 10);
}

// SendBuf of the receiving component sets the limit, not RecvBuf: 5000 bytes are cut at a SendBuf
// of 4096 although RecvBuf is 8192. The limit itself still fits, so 2048 arrive whole and 2049
// give -1. An empty datagram is a normal arrival of length 0.
TEST_F(Datagrams, ReceiveLengthFollowsSendBufSizeAndCutDatagramsGiveMinusOne) {
  struct Case {
    std::int32_t SendBuf, RecvBuf;
    std::size_t Size;
    std::int32_t Len;
  } cases[] = {
      {2048, 16384, 0, 0},      {2048, 16384, 2048, 2048},    {2048, 16384, 2049, -1},
      {4096, 8192, 5000, -1},   {63488, 63488, 63488, 63488}, {63488, 63488, 63489, -1},
      {63488, 2048, 65507, -1},
  };
  test::RawSender raw;
  for (const auto& c : cases) {
    // A new endpoint for each case keeps its datagrams apart from those of the case before.
    At = test::FreshEndpoint();
    Collector got;
    // A length of -1 does not say how many bytes the buffer holds, so the collector is told here
    // how many to keep.
    got.KeepOnCut = static_cast<std::size_t>(c.SendBuf);
    auto s = Open(&got, c.SendBuf, c.RecvBuf);
    std::string bytes(c.Size, '\0');
    // Neighbouring bytes differ (1, 8, 15 and so on, wrapping from 253 to 4), so shifted or
    // unfilled data does not pass for the right bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    ASSERT_TRUE(raw.SendTo(At.Group, At.Port, bytes)) << c.Size;
    ASSERT_TRUE(got.WaitFor(1)) << c.Size;
    auto d = got.Got();
    // One datagram makes one call, cut or not: 2049 bytes against a limit of 2048 must not come as
    // 2048 and then 1.
    ASSERT_EQ(d.size(), 1u) << c.Size;
    EXPECT_EQ(d[0].Len, c.Len) << c.Size;
    const std::size_t expected = c.Len < 0 ? static_cast<std::size_t>(c.SendBuf) : c.Size;
    EXPECT_EQ(d[0].Text(), bytes.substr(0, expected)) << c.Size;
  }
}

TEST_F(Datagrams, ABurstOfTenThousandArrivesWholeInOrderWithoutOverlappingCalls) {
  Collector got;
  auto receiver = Open(&got, 16384, 63488);
  auto sender = test::LoopbackSocket(At);
  sender->SetCanRead(false);
  sender->SetActived(true);
  constexpr std::uint32_t kCount = 10000;
  // The difference i - got.Count() is what was sent but not yet collected. With i at 100 and 36
  // collected it is 64 and the loop waits; at 37 it is 63 and the next one goes out. The count
  // cannot pass i, so the unsigned subtraction does not wrap.
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Keep what is in flight within the receive buffer: loopback drops the rest.
    ASSERT_TRUE(test::WaitUntil([&] { return i - got.Count() < 64; })) << "stalled at " << i;
    ASSERT_TRUE(sender->Send(&i, sizeof i));
  }
  ASSERT_TRUE(got.WaitFor(kCount, 10s)) << got.Count();
  auto all = got.Got();
  for (std::uint32_t i = 0; i < kCount; ++i) {
    std::uint32_t n;
    ASSERT_EQ(all[i].Len, 4);
    std::memcpy(&n, all[i].Bytes.data(), 4);
    ASSERT_EQ(n, i);
  }
  EXPECT_FALSE(got.Overlapped());
}

TEST_F(Datagrams, AComponentGetsItsGroupAndItsAddressOnlyFromAllThatReachesItsPort) {
  const std::string other = test::FreshEndpoint().Group;
  Collector a, b;
  auto onA = Open(&a);
  // B shares A's port and differs in its group alone, so the port cannot tell which of them a
  // datagram is for.
  auto onB = test::LoopbackSocket({other, At.Port});
  onB->SetOnRecv(b.Handler());
  onB->SetActived(true);
  ASSERT_TRUE(onB->Actived());

  test::RawSender raw;
  ASSERT_TRUE(raw.SendTo(other, At.Port, "for B"));
  ASSERT_TRUE(raw.SendTo(At.Group, At.Port, "for A"));
  ASSERT_TRUE(a.WaitFor(1));
  ASSERT_TRUE(b.WaitFor(1));
  // B sits on the same address and port, and a unicast datagram goes to one socket only: with B
  // open, "to me" could end up there.
  onB.reset();
  // Unicast: to another local address it is dropped, to LocalAddress:GroupPort it arrives.
  ASSERT_TRUE(raw.SendTo("127.0.0.2", At.Port, "elsewhere"));
  ASSERT_TRUE(raw.SendTo("127.0.0.1", At.Port, "to me"));
  ASSERT_TRUE(a.WaitFor(2));
  // A drop cannot be waited for. Had "elsewhere" been let through, it would stand among the first
  // three texts and break the comparison below.
  ASSERT_TRUE(raw.SendTo(At.Group, At.Port, "last"));
  ASSERT_TRUE(a.WaitFor(3));

  std::vector<std::string> texts;
  for (const auto& d : a.Got()) texts.push_back(d.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"for A", "to me", "last"}));
  EXPECT_EQ(b.Got()[0].Text(), "for B");
  EXPECT_EQ(b.Count(), 1u);
}

TEST_F(Datagrams, UnicastReachesTheComponentOfItsAddressWhateverTheOrderOfOpening) {
  // Two components of the host on one port, each on an address of its own and a group of
  // its own; unicast to either address goes to its component alone.
  test::SocketDouble::Get().SetHostAddresses(std::vector<String>{"127.0.0.1", "127.0.0.2"});
  const char* addresses[] = {"127.0.0.1", "127.0.0.2"};
  for (bool firstOpensFirst : {true, false}) {
    SCOPED_TRACE(firstOpensFirst ? "127.0.0.1 opened first" : "127.0.0.2 opened first");
    const std::string groups[] = {test::FreshEndpoint().Group, test::FreshEndpoint().Group};
    Collector got[2];
    std::unique_ptr<TMulticastSocket> s[2];
    for (int k = 0; k < 2; ++k) {
      // When the second address is to open first, k = 0 gives i = 1 and k = 1 gives i = 0; the
      // index i still ties address, group and collector together.
      const int i = firstOpensFirst ? k : 1 - k;
      s[i] = test::LoopbackSocket({groups[i], At.Port});
      s[i]->SetLocalIP(addresses[i]);
      // SetLocalIP drops an address the host does not have without an error, so this makes sure it
      // was taken.
      ASSERT_EQ(s[i]->LocalAddress(), addresses[i]);
      s[i]->SetOnRecv(got[i].Handler());
      s[i]->SetActived(true);
      ASSERT_TRUE(s[i]->Actived()) << s[i]->LastError();
    }
    test::RawSender raw;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(raw.SendTo(addresses[i], At.Port, std::string("unicast to ") + addresses[i]));
      ASSERT_TRUE(raw.SendTo(groups[i], At.Port, "group " + std::to_string(i)));
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(got[i].WaitFor(2)) << addresses[i];
      // WaitFor returns as soon as two are in. The pause gives a third, wrongly delivered datagram
      // time to show up in the size check.
      std::this_thread::sleep_for(20ms);
      auto d = got[i].Got();
      ASSERT_EQ(d.size(), 2u) << addresses[i];
      std::vector<std::string> texts{d[0].Text(), d[1].Text()};
      std::sort(texts.begin(), texts.end());  // two sockets: no order between them
      EXPECT_EQ(texts, (std::vector<std::string>{"group " + std::to_string(i),
                                                 std::string("unicast to ") + addresses[i]}));
    }
    for (auto& one : s) one.reset();  // before the collectors go
  }
}

// Unlike unicast, a multicast datagram is copied to each socket that joined the group, so a single
// send has to reach both.
TEST_F(Datagrams, TwoComponentsOnTheSameAddressAndPortBothReceive) {
  Collector a, b;
  auto one = Open(&a);
  auto two = Open(&b);
  test::RawSender raw;
  ASSERT_TRUE(raw.SendTo(At.Group, At.Port, "both"));
  ASSERT_TRUE(a.WaitFor(1));
  ASSERT_TRUE(b.WaitFor(1));
  EXPECT_EQ(a.Got()[0].Text(), "both");
  EXPECT_EQ(b.Got()[0].Text(), "both");
}

}  // namespace
}  // namespace skylark
