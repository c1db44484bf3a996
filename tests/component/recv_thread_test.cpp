// TUDPRecvThd on a socket of the caller's own: what its public header promises.
#include <skylark/UDPRecvThd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <skylark/core/Exception.h>
#include "platform/sockets.h"
#include "tests/support/Collector.h"
#include "tests/support/RawSockets.h"

namespace skylark {
namespace {

using test::Collector;
using namespace std::chrono_literals;

// A UDP socket bound to 127.0.0.1 at a fresh port, closed with the fixture.
class CallersSocket : public testing::Test {
 protected:
  Collector Got;
  // Members are made in this order, so the port is chosen before the socket that SetUp binds to
  // it.
  test::Endpoint At = test::FreshEndpoint();
  sys::Socket Fd = sys::socket(AF_INET, SOCK_DGRAM, 0);
  test::RawSender Raw;
  // Counted before a test makes its receiver, so a return to this number means that the receiver's
  // thread is gone.
  int Threads = test::ThreadCount();

  void SetUp() override {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(At.Port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal failure here skips the test body, but TearDown still runs and closes the socket.
    ASSERT_EQ(sys::bind(Fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
        << std::strerror(errno);
  }
  // Closes whatever Fd holds by then, so a test that closes Fd itself must put an open descriptor
  // back.
  void TearDown() override { sys::close(Fd); }
  // The assertion returns from this helper only: the test goes on after a failed send, though it
  // is marked failed.
  void Send(const std::string& text) { ASSERT_TRUE(Raw.SendTo("127.0.0.1", At.Port, text)); }
};

TEST_F(CallersSocket, EachDatagramIsOneCallInOrderAndALongOneIsCutToTheReceiveLength) {
  // The same as the receive length below. A cut datagram comes with length -1, which does not say
  // how many bytes there are to keep.
  Got.KeepOnCut = 4;
  std::optional<TUDPRecvThd> receiver;
  receiver.emplace(Fd, Got.Handler(), 4);
  Send("ab");
  Send("");
  Send("abcdef");
  // All three must be in before the stop, or it could overtake them.
  ASSERT_TRUE(Got.WaitFor(3));
  test::CompletesWithin(
      5s, [&] { receiver->Stop(); }, "the stop");
  Send("after the stop");
  test::CompletesWithin(
      5s, [&] { receiver.reset(); }, "the destruction");

  // Taken after the destruction, so a late call for the datagram sent after the stop would show as
  // a fourth entry.
  const auto got = Got.Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Len, 2);
  EXPECT_EQ(got[0].Text(), "ab");
  // An empty datagram is a call of its own with length 0, not an end of the stream.
  EXPECT_EQ(got[1].Len, 0);
  EXPECT_EQ(got[2].Len, -1);
  EXPECT_EQ(got[2].Text(), "abcd");
  for (const auto& d : got) EXPECT_EQ(d.FromIP, "127.0.0.1");
  EXPECT_FALSE(Got.Overlapped());
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == Threads; }));
}

TEST_F(CallersSocket, DestroyingOneThatWaitsStopsItWithoutADatagram) {
  auto receiver = std::make_unique<TUDPRecvThd>(Fd, Got.Handler(), 2048);
  std::this_thread::sleep_for(20ms);  // let it reach its wait
  test::CompletesWithin(
      5s, [&] { receiver.reset(); }, "the destruction");
  EXPECT_EQ(Got.Count(), 0u);
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == Threads; }));
}

TEST_F(CallersSocket, ClosingTheCallersDescriptorLeavesTheReceiverReceivingUntilItsStop) {
  // Counted with Fd open and no receiver. Fd is replaced one for one below, so an equal count at
  // the end means the receiver left no descriptor behind.
  const int fds = test::OpenDescriptorCount();
  std::optional<TUDPRecvThd> receiver;
  receiver.emplace(Fd, Got.Handler(), 2048);
  Send("before the close");
  ASSERT_TRUE(Got.WaitFor(1));
  sys::close(Fd);
  // The system gives the number to the next file: a socket that the receiver must not touch.
  Fd = sys::socket(AF_INET, SOCK_DGRAM, 0);
  // The new Fd is not bound, so this can only arrive at the first socket, which stays open while
  // the receiver holds a descriptor of it.
  Send("after the close");
  ASSERT_TRUE(Got.WaitFor(2)) << "the caller's close ended the receiver";
  EXPECT_EQ(Got.Got()[1].Text(), "after the close");
  test::CompletesWithin(
      5s, [&] { receiver.reset(); }, "the destruction after the caller's close");
  // With a timeout of 0, poll reports the present state without waiting. A read side that was shut
  // would show as an event.
  pollfd other{Fd, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(poll(&other, 1, 0), 0) << "the stop shut the read side of the descriptor's next file";
  EXPECT_EQ(test::OpenDescriptorCount(), fds);
  EXPECT_EQ(Got.Count(), 2u);
}

TEST_F(CallersSocket, AnIPv6SocketGivesItsSendersAsIPv6Text) {
  const sys::Socket fd6 = sys::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(static_cast<std::uint16_t>(At.Port));
  at.sin6_addr = in6addr_loopback;
  if (fd6 < 0 || sys::bind(fd6, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    // Saved first, since close may overwrite errno before the skip message is built.
    const int error = errno;
    if (fd6 >= 0) sys::close(fd6);
    GTEST_SKIP() << "no IPv6 loopback here: " << std::strerror(error);
  }
  std::optional<TUDPRecvThd> receiver;
  receiver.emplace(fd6, Got.Handler(), 2048);
  // Never bound, so the system picks its port at the first send; the test can only expect a port
  // other than 0.
  const sys::Socket from = sys::socket(AF_INET6, SOCK_DGRAM, 0);
  for (const std::string text : {"six", "and six"})
    ASSERT_EQ(
        sys::sendto(from, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at),
        static_cast<ssize_t>(text.size()))
        << std::strerror(errno);
  ASSERT_TRUE(Got.WaitFor(2));
  receiver.reset();
  for (const auto& d : Got.Got()) {
    EXPECT_EQ(d.FromIP, "::1");
    EXPECT_NE(d.FromPort, 0);
  }
  EXPECT_EQ(Got.Got()[1].Text(), "and six");
  sys::close(from);
  sys::close(fd6);
}

TEST_F(CallersSocket, ADescriptorOtherThanADatagramSocketOrALengthOutOfRangeIsRefused) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const sys::Socket stream = sys::socket(AF_INET, SOCK_STREAM, 0);
  struct Case {
    int Fd;
    std::int32_t Length;
    std::string Says;
  } cases[] = {
      {Fd, 0, "receive length 0 refused: takes 1 to 63488"},
      {Fd, -1, "receive length -1 refused"},
      {Fd, TUDPRecvThd::kMaxReceiveLength + 1, "receive length 63489 refused"},
      // A pipe can be waited on, but never read as a socket: the stop could not end its wait.
      {pipeEnds[0], 2048,
       "descriptor " + std::to_string(pipeEnds[0]) + " refused: takes a datagram socket"},
      {stream, 2048, "descriptor " + std::to_string(stream) + " refused: takes a datagram socket"},
      {-1, 2048, "descriptor -1 refused: takes a datagram socket (Bad file descriptor)"},
  };
  // Each case has one thing wrong, a bad length with a good descriptor or the reverse, so the
  // message shows which check refused it.
  for (const Case& c : cases) {
    try {
      TUDPRecvThd receiver(c.Fd, Got.Handler(), c.Length);
      ADD_FAILURE() << "descriptor " << c.Fd << " with receive length " << c.Length << " was taken";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(c.Says), std::string::npos) << e.Message();
    }
  }
  // Compared at once, without WaitUntil: a refused construction must not have started a thread at
  // all.
  EXPECT_EQ(test::ThreadCount(), Threads);
  sys::close(stream);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

}  // namespace
}  // namespace skylark
