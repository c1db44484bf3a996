// Many datagrams per system call: what a handler sees of a batch, and the batch Send.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <skylark/MulticastSocket.h>
#include "platform/sockets.h"
#include "tests/support/Collector.h"
#include "tests/support/RawSockets.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::Collector;
using test::SocketDouble;
using namespace std::chrono_literals;

// A sender bound to a loopback address of its choice, so that datagrams differ in their
// sender's address as well as its port.
class BoundSender {
 public:
  explicit BoundSender(const char* address) : FFd(sys::socket(AF_INET, SOCK_DGRAM, 0)) {
    in_addr lo{htonl(INADDR_LOOPBACK)};
    sys::setsockopt(FFd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = sys::inet_addr(address);
    sys::bind(FFd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&at), &length);
    IP = sys::inet_ntoa(at.sin_addr);
    Port = ntohs(at.sin_port);
  }
  ~BoundSender() { sys::close(FFd); }
  bool SendTo(const test::Endpoint& at, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(at.Port));
    to.sin_addr.s_addr = sys::inet_addr(at.Group.c_str());
    return sys::sendto(FFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to) == static_cast<ssize_t>(bytes.size());
  }
  std::string IP;
  std::uint16_t Port = 0;

 private:
  int FFd;
};

class Batches : public testing::Test {
 protected:
  static constexpr std::int32_t kReceiveLength = 2048;
  Collector got;
  test::Endpoint At = test::FreshEndpoint();
  std::unique_ptr<TMulticastSocket> S = test::LoopbackSocket(At);

  // Opens the receiver without a handler, so that what is sent next waits in its socket and
  // the first read finds a whole burst.
  void OpenQuiet() {
    S->SetSendBufSize(kReceiveLength);
    S->SetRecvBufSize(TMulticastSocket::kMaxBufSize);
    S->SetActived(true);
    ASSERT_TRUE(S->Actived());
  }
  std::size_t Reads() const {
    std::size_t n = 0;
    for (const auto& c : SocketDouble::Get().CallsOn(S->SocketHandle())) n += c.Name == "recvmmsg";
    return n;
  }
};

TEST_F(Batches, ABurstArrivesInOrderWithEachDatagramsOwnSenderAndItsCutsMarked) {
  OpenQuiet();
  BoundSender senders[] = {BoundSender("127.0.0.1"), BoundSender("127.0.0.2"),
                           BoundSender("127.0.0.1")};
  struct Sent {
    std::string Bytes;
    const BoundSender* From;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 40; ++i) {
    std::string bytes = "datagram " + std::to_string(i);
    if (i % 10 == 7) bytes.resize(kReceiveLength + 1 + i, static_cast<char>('a' + i % 26));
    if (i == 20) bytes.clear();  // an empty one is a datagram too
    BoundSender& from = senders[i % 3];
    ASSERT_TRUE(from.SendTo(At, bytes)) << i;
    sent.push_back({bytes, &from});
  }
  SocketDouble::Get().ClearCalls();
  got.KeepOnCut = kReceiveLength;
  S->SetOnRecv(got.Handler());
  ASSERT_TRUE(got.WaitFor(sent.size()));

  auto d = got.Got();
  ASSERT_EQ(d.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const bool cut = sent[i].Bytes.size() > kReceiveLength;
    EXPECT_EQ(d[i].Len, cut ? -1 : static_cast<std::int32_t>(sent[i].Bytes.size())) << i;
    EXPECT_EQ(d[i].Text(), sent[i].Bytes.substr(0, kReceiveLength)) << i;
    EXPECT_EQ(d[i].FromIP, sent[i].From->IP) << i;
    EXPECT_EQ(d[i].FromPort, sent[i].From->Port) << i;
  }
  EXPECT_FALSE(got.Overlapped());
  EXPECT_LT(Reads(), sent.size() / 4) << "the burst was not read in batches";
}

TEST_F(Batches, AStopDuringABatchDropsTheRestOfIt) {
  const int threads = test::ThreadCount();
  for (bool fromHandler : {false, true}) {
    Collector c;
    At = test::FreshEndpoint();
    S = test::LoopbackSocket(At);
    OpenQuiet();
    test::RawSender raw;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(raw.SendTo(At.Group, At.Port, std::to_string(i)));
    std::atomic<bool> inside{false}, assigned{false};
    c.Then = [&](const test::Datagram&) {
      if (inside.exchange(true)) return;
      if (fromHandler) {
        // The burst is queued before the handler is assigned, so this first call can come
        // before SetOnRecv has returned; the component's operations run one at a time.
        while (!assigned.load()) std::this_thread::yield();
        S->SetActived(false);
      } else {
        std::this_thread::sleep_for(100ms);  // the close below waits for this call
      }
    };
    const int fd = S->SocketHandle();
    S->SetOnRecv(c.Handler());
    assigned = true;
    ASSERT_TRUE(test::WaitUntil([&] { return inside.load(); }));
    if (fromHandler)
      ASSERT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }));
    else
      test::CompletesWithin(
          5s, [&] { S->SetActived(false); }, "the close");
    SocketDouble::Get().ClearCalls();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.Count(), 1u) << (fromHandler ? "stop from the handler" : "stop from outside");
    for (const auto& call : SocketDouble::Get().CallsOn(fd))
      ADD_FAILURE() << call.Name << " after the stop";
    // The collector goes at the end of the round: the thread must be gone by then.
    ASSERT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }));
  }
}

// A reading component and a writing one on a fresh group, and a batch to send.
struct BatchSend : testing::Test {
  Collector got;
  test::Endpoint At = test::FreshEndpoint();
  std::unique_ptr<TMulticastSocket> Reader, Writer;
  std::vector<std::string> Texts;
  std::vector<TDatagram> Batch;

  void SetUp() override { Open(); }
  void Open() {
    Reader = test::LoopbackSocket(At);
    Reader->SetCanWrite(false);
    Reader->SetRecvBufSize(TMulticastSocket::kMaxBufSize);
    Reader->SetOnRecv(got.Handler());
    Reader->SetActived(true);
    ASSERT_TRUE(Reader->Actived());
    Writer = test::LoopbackSocket(At);
    Writer->SetCanRead(false);
    Writer->SetActived(true);
    ASSERT_TRUE(Writer->Actived());
  }
  void Make(std::size_t n) {
    Texts.clear();
    for (std::size_t i = 0; i < n; ++i) Texts.push_back(i == 3 ? "" : "d" + std::to_string(i));
    Batch.clear();
    for (const auto& t : Texts) Batch.push_back({t.data(), static_cast<std::int32_t>(t.size())});
  }
  // Waits for the first `n` datagrams of the batch, then makes sure no more come.
  void ExpectDelivered(Collector& c, std::size_t n) {
    ASSERT_TRUE(c.WaitFor(n));
    std::this_thread::sleep_for(30ms);
    auto d = c.Got();
    ASSERT_EQ(d.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(d[i].Text(), Texts[i]) << i;
      EXPECT_EQ(d[i].FromPort, At.Port) << i;
    }
  }
};

TEST_F(BatchSend, SendsEveryDatagramInOrderManyPerCall) {
  Make(150);  // more than one chunk
  SocketDouble::Get().ClearCalls();
  EXPECT_EQ(Writer->Send(Batch), Batch.size());
  ExpectDelivered(got, Batch.size());
  auto calls = SocketDouble::Get().CallsOn(Writer->SocketHandle());
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.Name, "sendmmsg");
    EXPECT_EQ(c.Address.sin_port, htons(static_cast<std::uint16_t>(At.Port)));
    EXPECT_EQ(c.Address.sin_addr.s_addr, sys::inet_addr(At.Group.c_str()));
  }
}

TEST_F(BatchSend, StopsAtTheFirstDatagramThatSendWouldRefuse) {
  static char byte = 'x';
  const TDatagram bad[] = {{&byte, -1}, {&byte, TMulticastSocket::kMaxDatagram + 1}, {nullptr, 1}};
  for (const TDatagram& b : bad) {
    Collector c;
    At = test::FreshEndpoint();
    Open();
    Reader->SetActived(false);
    Reader->SetOnRecv(c.Handler());
    Reader->SetActived(true);
    Make(10);
    Batch[6] = b;
    EXPECT_EQ(Writer->Send(Batch), 6u) << b.Count;
    ExpectDelivered(c, 6);
    Reader.reset();  // before the collector goes
  }
}

TEST_F(BatchSend, TellsHowManyWentWhenTheSocketLayerRefuses) {
  Make(100);
  SocketDouble::Get().Fail("sendmmsg", -1, 2);  // the second chunk
  EXPECT_EQ(Writer->Send(Batch), 64u);
  ExpectDelivered(got, 64);
}

TEST_F(BatchSend, SendsNothingWhileClosedOrNotWriting) {
  Make(5);
  Reader->SetActived(false);
  Reader->SetActived(true);
  SocketDouble::Get().ClearCalls();
  EXPECT_EQ(Reader->Send(Batch), 0u);  // CanWrite false
  EXPECT_EQ(Writer->Send(std::span<const TDatagram>{}), 0u);
  Writer->SetActived(false);
  EXPECT_EQ(Writer->Send(Batch), 0u);
  EXPECT_TRUE(SocketDouble::Get().Calls("sendmmsg").empty());
}

}  // namespace
}  // namespace skylark
