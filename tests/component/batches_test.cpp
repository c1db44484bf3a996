// Many datagrams per system call: what a handler sees of a batch, and the batch Send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>

#include <atomic>
#include <cstring>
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
  // Sends `bytes` as one message of `segment`-byte datagrams (UDP_SEGMENT): the kernel splits
  // it, and a reader that coalesces gets it back as one.
  bool SendSegmented(const test::Endpoint& at, std::uint16_t segment, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(at.Port));
    to.sin_addr.s_addr = sys::inet_addr(at.Group.c_str());
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof segment)] = {};
    mmsghdr m{};
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &part;
    m.msg_hdr.msg_iovlen = 1;
    m.msg_hdr.msg_control = control;
    m.msg_hdr.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return sys::sendmmsg(FFd, &m, 1, 0) == 1;
  }
  std::string IP;
  std::uint16_t Port = 0;

 private:
  int FFd;
};

// What the component's reads returned: messages, fewer than datagrams when they came
// coalesced.
std::size_t MessagesRead() {
  std::size_t n = 0;
  for (const auto& c : SocketDouble::Get().Calls(SocketDouble::ReadCall()))
    if (c.Result > 0) n += static_cast<std::size_t>(c.Result);
  return n;
}

// A datagram as it was sent, and by whom.
struct Sent {
  std::string Bytes;
  const BoundSender* From;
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
  static std::size_t Reads() { return SocketDouble::Get().Calls(SocketDouble::ReadCall()).size(); }
  // Every datagram arrived once, in order, with its sender, its length and its bytes (the
  // first kReceiveLength of a cut one), and no call overlapped another.
  void ExpectArrivedAsSent(const std::vector<Sent>& sent) {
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
  }
};

TEST_F(Batches, ABurstArrivesInOrderWithEachDatagramsOwnSenderAndItsCutsMarked) {
  OpenQuiet();
  BoundSender senders[] = {BoundSender("127.0.0.1"), BoundSender("127.0.0.2"),
                           BoundSender("127.0.0.1")};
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
  ExpectArrivedAsSent(sent);
  EXPECT_LT(Reads(), sent.size() / 4) << "the burst was not read in batches";
}

TEST_F(Batches, AStopDuringABatchDropsTheRestOfIt) {
  const int threads = test::ThreadCount();
  // The batch is 20 datagrams read at once, or one coalesced message of 20 that is split.
  for (auto [fromHandler, coalesced] : {std::pair{false, false}, std::pair{true, false},
                                        std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(coalesced ? "one coalesced message" : "20 messages");
    Collector c;
    At = test::FreshEndpoint();
    S = test::LoopbackSocket(At);
    OpenQuiet();
    SocketDouble::Get().ClearCalls();
    if (coalesced) {
      BoundSender sender("127.0.0.1");
      std::string bytes;
      for (int i = 0; i < 20; ++i) bytes += "d" + std::to_string(100 + i);
      ASSERT_TRUE(sender.SendSegmented(At, 4, bytes));
    } else {
      test::RawSender raw;
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(raw.SendTo(At.Group, At.Port, std::to_string(i)));
    }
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
    S->SetOnRecv(c.Handler());
    assigned = true;
    ASSERT_TRUE(test::WaitUntil([&] { return inside.load(); }));
    if (fromHandler)
      ASSERT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }));
    else
      test::CompletesWithin(
          5s, [&] { S->SetActived(false); }, "the close");
    if (coalesced) {
      EXPECT_EQ(MessagesRead(), 1u) << "the datagrams did not arrive coalesced";
    }
    SocketDouble::Get().ClearCalls();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.Count(), 1u) << (fromHandler ? "stop from the handler" : "stop from outside");
    for (const auto& call : SocketDouble::Get().Calls())
      ADD_FAILURE() << call.Name << " after the stop";
    // The collector goes at the end of the round: the thread must be gone by then.
    ASSERT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }));
  }
}

TEST_F(Batches, ACoalescedMessageIsSplitIntoItsDatagramsEachWithItsSenderAndLength) {
  OpenQuiet();
  BoundSender one("127.0.0.1"), two("127.0.0.2");
  // Runs of equal datagrams, the last of each shorter; 2,100-byte ones are longer than the
  // receive length, so inside their message each is cut, and 2,048-byte ones are exactly as
  // long, so each is whole; one run is a single datagram.
  struct Run {
    BoundSender* From;
    std::uint16_t Segment;
    std::size_t Bytes;
  } runs[] = {{&one, 100, 10 * 100 + 37},
              {&two, 64, 64 * 8},
              {&one, 2100, 3 * 2100 + 500},
              {&two, kReceiveLength, 3 * kReceiveLength + 10},  // each just fits: whole
              {&two, 1000, 700},
              {&one, 7, 7 * 40}};
  std::vector<Sent> expected;
  char fill = 'a';
  for (const Run& r : runs) {
    std::string bytes;
    for (std::size_t at = 0; at < r.Bytes; at += r.Segment) {
      std::string datagram(std::min<std::size_t>(r.Segment, r.Bytes - at), fill);
      datagram[0] = static_cast<char>('0' + expected.size() % 10);
      fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
      bytes += datagram;
      expected.push_back({datagram, r.From});
    }
    ASSERT_TRUE(r.From->SendSegmented(At, r.Segment, bytes));
  }
  SocketDouble::Get().ClearCalls();
  got.KeepOnCut = kReceiveLength;
  S->SetOnRecv(got.Handler());
  ASSERT_TRUE(got.WaitFor(expected.size()));
  std::this_thread::sleep_for(20ms);
  ExpectArrivedAsSent(expected);
  EXPECT_LE(MessagesRead(), std::size(runs)) << "the runs did not arrive coalesced";
}

// A reading component and a writing one on a fresh group, and a batch to send.
struct BatchSend : testing::Test {
  Collector got;
  test::Endpoint At = test::FreshEndpoint();
  std::unique_ptr<TMulticastSocket> Reader, Writer;
  std::vector<std::string> Texts;
  std::vector<TDatagram> Batch;

  void SetUp() override { Open(got); }
  // A reader whose datagrams go to `into`, and a writer, on a fresh group of their own.
  void Open(Collector& into) {
    At = test::FreshEndpoint();
    Reader = test::LoopbackSocket(At);
    Reader->SetCanWrite(false);
    Reader->SetRecvBufSize(TMulticastSocket::kMaxBufSize);
    Reader->SetOnRecv(into.Handler());
    Reader->SetActived(true);
    ASSERT_TRUE(Reader->Actived());
    Writer = test::LoopbackSocket(At);
    Writer->SetCanRead(false);
    Writer->SetActived(true);
    ASSERT_TRUE(Writer->Actived());
  }
  // Datagrams "d0", "d1" ... with an empty one at 3: runs of 2, 3 and 4 bytes.
  enum class Sizes { Runs, Growing, Equal };
  void Make(std::size_t n, Sizes sizes = Sizes::Runs) {
    Texts.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string number = std::to_string(i);
      switch (sizes) {
        case Sizes::Runs:
          Texts.push_back(i == 3 ? "" : "d" + number);
          break;
        // Each longer than the one before: one datagram per message.
        case Sizes::Growing:
          Texts.push_back(number + std::string(i, '.'));
          break;
        case Sizes::Equal:
          Texts.push_back("d" + std::string(6 - number.size(), '0') + number);
      }
    }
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
  // The batch's calls: sendmmsg, or sendmsg for a single message.
  std::vector<test::SocketCall> Sends() const {
    std::vector<test::SocketCall> sends;
    for (auto& c : SocketDouble::Get().Calls())
      if (c.Name == "sendmmsg" || c.Name == "sendmsg") sends.push_back(c);
    return sends;
  }
  // Sends the batch, each call taking all of its messages; gives how many went segmented.
  unsigned SendWhole() {
    SocketDouble::Get().ClearCalls();
    EXPECT_EQ(Writer->Send(Batch), Batch.size());
    unsigned segmented = 0;
    for (const auto& call : Sends()) {
      EXPECT_EQ(call.Result, static_cast<long>(call.Length));
      segmented += call.Segmented;
    }
    return segmented;
  }
};

TEST_F(BatchSend, RunsOfOneSizeGoSegmentedAndArriveInOrderAsTheirOwnDatagrams) {
  Make(150);
  SocketDouble::Get().ClearCalls();
  EXPECT_EQ(Writer->Send(Batch), Batch.size());
  ExpectDelivered(got, Batch.size());
  // d0-d2, d3 alone (empty), d4-d9, d10-d73 (64, the most in one message), d74-d99, d100-d149.
  auto calls = Sends();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Length, 6u);
  EXPECT_EQ(calls[0].Segmented, 5u);
  EXPECT_EQ(calls[0].Datagrams, Batch.size());
  EXPECT_EQ(calls[0].Address.sin_port, htons(static_cast<std::uint16_t>(At.Port)));
  EXPECT_EQ(calls[0].Address.sin_addr.s_addr, sys::inet_addr(At.Group.c_str()));
}

TEST_F(BatchSend, RunsArriveWholeWhetherGatheredSentFromWhereTheyLieOrTooBigToGather) {
  struct Case {
    const char* What;
    std::size_t Count, Size;
    bool OneBuffer;        // the datagrams lie one after another in one buffer
    std::size_t Last = 0;  // the size of the last one, where it is shorter
  } cases[] = {
      {"small ones, gathered", 64, 64, false},
      // Each size that the gathering copies its own way, and the edges between them.
      {"gathered, 3 bytes each", 64, 3, false},
      {"gathered, 16 bytes each", 64, 16, false},
      {"gathered, 17 bytes each", 64, 17, false},
      {"gathered, 32 bytes each", 64, 32, false},
      {"gathered, 33 bytes each", 64, 33, false},
      {"gathered, 63 bytes each", 64, 63, false},
      {"gathered, 65 bytes each", 64, 65, false},
      {"gathered, the last one shorter", 20, 40, false, 21},
      {"one after another in memory", 100, 8, true},
      {"more bytes than the gathering takes", 40, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Collector into;
    Open(into);
    std::string all;
    Texts.clear();
    for (std::size_t i = 0; i < c.Count; ++i) {
      std::string t = std::to_string(i) + ":";
      t.resize(i + 1 == c.Count && c.Last != 0 ? c.Last : c.Size, static_cast<char>('a' + i % 26));
      Texts.push_back(t);
      all += t;
    }
    Batch.clear();
    for (std::size_t i = 0; i < c.Count; ++i)
      Batch.push_back({c.OneBuffer ? all.data() + i * c.Size : Texts[i].data(),
                       static_cast<std::int32_t>(Texts[i].size())});
    SocketDouble::Get().ClearCalls();
    EXPECT_EQ(Writer->Send(Batch), Batch.size());
    EXPECT_GT(Sends().at(0).Segmented, 0u);
    ExpectDelivered(into, Batch.size());
    Reader.reset();  // before the collector goes
  }
}

TEST_F(BatchSend, WhereSegmentationIsRefusedTheSameDatagramsGoOneByOneAndTheSocketKeepsThat) {
  struct Case {
    const char* What;
    int Error;
    std::size_t AtOrAbove;    // the smallest segment refused
    unsigned SegmentedAfter;  // in the next batch of the same open
  } cases[] = {
      {"no checksum offload", EIO, 0, 0},
      {"no UDP_SEGMENT", ENOPROTOOPT, 0, 0},
      {"segments of 3 bytes and more do not fit the route", EINVAL, 3, 2},
      {"the same, said as EMSGSIZE", EMSGSIZE, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Collector into;
    Open(into);
    SocketDouble::Get().RefuseSegmentation(c.Error, c.AtOrAbove);
    Make(150);
    EXPECT_EQ(Writer->Send(Batch), Batch.size());
    ExpectDelivered(into, Batch.size());
    EXPECT_EQ(Writer->LastError(), "");
    // The next batch tries no refused segmentation again: every call goes through.
    EXPECT_EQ(SendWhole(), c.SegmentedAfter);
    ASSERT_TRUE(into.WaitFor(2 * Batch.size()));
    SocketDouble::Get().Reset();
    // A new open asks again.
    Writer->SetActived(false);
    Writer->SetActived(true);
    SocketDouble::Get().ClearCalls();
    EXPECT_EQ(Writer->Send(Batch), Batch.size());
    EXPECT_EQ(Sends().at(0).Segmented, 5u);
    ASSERT_TRUE(into.WaitFor(3 * Batch.size()));
    Reader.reset();  // before the collector goes
  }
}

// Kernels before Linux 6.10 refuse a message of more than 64 segments with EINVAL, which Send
// takes for a route too small for the segments: the rest of the open would go one by one.
TEST_F(BatchSend, NoMessageCarriesMoreSegmentsThanKernelsBefore610Take) {
  SocketDouble::Get().LimitSegments(64);
  Make(300, Sizes::Equal);  // four messages of 64 and one of 44
  for (int batch = 1; batch <= 2; ++batch) {
    SCOPED_TRACE(batch);
    EXPECT_EQ(SendWhole(), 5u);
    ASSERT_TRUE(got.WaitFor(batch * Batch.size()));
  }
}

TEST_F(BatchSend, SendsNothingSegmentedWhereTheKernelDoesNotKnowSegmentation) {
  // An old kernel would send a whole run as one datagram: it is asked first.
  Make(20, Sizes::Equal);
  SocketDouble::Get().Fail("getsockopt", UDP_SEGMENT, 1, ENOPROTOOPT);
  SocketDouble::Get().ClearCalls();
  EXPECT_EQ(Writer->Send(Batch), Batch.size());
  ExpectDelivered(got, Batch.size());
  ASSERT_EQ(Sends().size(), 1u);
  EXPECT_EQ(Sends()[0].Segmented, 0u);
  EXPECT_EQ(Sends()[0].Length, Batch.size());
}

TEST_F(BatchSend, StopsAtTheFirstDatagramThatSendWouldRefuse) {
  static char byte = 'x';
  const TDatagram bad[] = {{&byte, -1}, {&byte, TMulticastSocket::kMaxDatagram + 1}, {nullptr, 1}};
  for (Sizes sizes : {Sizes::Runs, Sizes::Equal}) {
    for (const TDatagram& b : bad) {
      Collector c;
      Open(c);
      Make(10, sizes);
      Batch[6] = b;
      EXPECT_EQ(Writer->Send(Batch), 6u) << b.Count;
      ExpectDelivered(c, 6);
      Reader.reset();  // before the collector goes
    }
  }
}

TEST_F(BatchSend, TellsHowManyWentWhenTheSocketLayerRefuses) {
  Make(100, Sizes::Growing);
  SocketDouble::Get().Fail("sendmmsg", -1, 2);  // the second call: 64 messages went before
  EXPECT_EQ(Writer->Send(Batch), 64u);
  ExpectDelivered(got, 64);
}

TEST_F(BatchSend, ACallInterruptedInTheMiddleOfABatchIsMadeAgainAndEverythingGoes) {
  // 300 equal datagrams fill a call with four messages of 64; 150 growing ones take three.
  for (auto [sizes, n] : {std::pair{Sizes::Equal, 300}, std::pair{Sizes::Growing, 150}}) {
    Collector c;
    Open(c);
    Make(static_cast<std::size_t>(n), sizes);
    SocketDouble::Get().Fail("sendmmsg", -1, 2, EINTR);
    EXPECT_EQ(Writer->Send(Batch), Batch.size());
    EXPECT_EQ(Writer->LastError(), "");
    ExpectDelivered(c, Batch.size());
    Reader.reset();  // before the collector goes
  }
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
  EXPECT_TRUE(Sends().empty());
}

}  // namespace
}  // namespace skylark
