// The receive thread: its start by OnDataArrive, its stop from outside and from a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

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

class Receiver : public testing::Test {
 protected:
  // Declared before the component, so that they outlive its receive thread.
  Collector got, first, second, echoed, heard;
  test::Endpoint At = test::FreshEndpoint();
  std::unique_ptr<TMulticastSocket> S = test::LoopbackSocket(At);
  test::RawSender Raw;
  int Threads = test::ThreadCount();

  void Send(const std::string& text) { ASSERT_TRUE(Raw.SendTo(At.Group, At.Port, text)); }
  void Close() {
    test::CompletesWithin(
        5s, [&] { S->SetActived(false); }, "the close");
  }
  bool BackToStartingThreads() {
    bool back = test::WaitUntil([&] { return test::ThreadCount() == Threads; });
    if (!back)
      std::fprintf(stderr, "threads: %d at the start, %d now\n", Threads, test::ThreadCount());
    return back;
  }
  // Calls of a receive thread (its reads and waits) made since the calls were cleared.
  static std::size_t ReceiverCalls() {
    std::size_t n = 0;
    for (const auto& c : SocketDouble::Get().Calls())
      n += c.Name == SocketDouble::ReadCall() || c.Name == "poll" ||
           c.Name == SocketDouble::WaitCall();
    return n;
  }
  // No read or wait follows the first close of a socket.
  static void ExpectNothingReadAfterTheClose() {
    bool closed = false;
    for (const auto& c : SocketDouble::Get().Calls()) {
      closed = closed || c.Name == "close";
      if (closed && (c.Name == SocketDouble::ReadCall() || c.Name == "poll" ||
                     c.Name == SocketDouble::WaitCall()))
        ADD_FAILURE() << c.Name << " on descriptor " << c.Fd << " after a close";
    }
  }
};

TEST_F(Receiver, StopsOnAQuietGroupWithoutADatagram) {
  S->SetOnRecv(got.Handler());
  S->SetActived(true);
  ASSERT_TRUE(S->Actived());
  std::this_thread::sleep_for(20ms);  // let it reach its wait
  Close();
  EXPECT_EQ(got.Count(), 0u);
  EXPECT_TRUE(BackToStartingThreads());
}

TEST_F(Receiver, AStopFromAnotherThreadJustBeforeAWaitOrAReadEndsItWithNoHandlerCall) {
  struct Case {
    const char* Call;  // the stop happens, whole, just before this call of the receiver
    bool ReadFails;
  } cases[] = {
      // Between the flag test and the wait: a wake-up that did not outlast the stop would
      // leave the wait, and so the close, waiting for a datagram that never comes.
      {SocketDouble::WaitCall(), false},
      // A read that fails once the stop was asked: no handler call reports it.
      {SocketDouble::ReadCall(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Call);
    Collector calls;
    S = test::LoopbackSocket(At = test::FreshEndpoint());
    std::thread closer;
    std::atomic<bool> closed{false};
    SocketDouble::Get().BeforeNext(c.Call, [&] {
      closer = std::thread([&] {
        S->SetActived(false);
        closed = true;
      });
      EXPECT_TRUE(test::WaitUntil([] { return !SocketDouble::Get().Calls("shutdown").empty(); }))
          << "the stop did not shut the read side";
    });
    if (c.ReadFails) SocketDouble::Get().Fail(SocketDouble::ReadCall(), -1, 1, EIO);
    S->SetOnRecv(calls.Handler());
    S->SetActived(true);
    if (c.ReadFails) Send("wakes the receiver");
    ASSERT_TRUE(test::WaitUntil([&] { return closed.load(); })) << "the close waits on the read";
    closer.join();
    EXPECT_EQ(calls.Count(), 0u) << "a handler call after the stop";
    EXPECT_TRUE(BackToStartingThreads());
    SocketDouble::Get().Reset();
  }
}

TEST_F(Receiver, StopDuringASlowHandlerCallWaitsForItAndNothingFollows) {
  std::atomic<bool> inside{false}, returned{false};
  got.Then = [&](const test::Datagram&) {
    if (inside.exchange(true)) return;
    std::this_thread::sleep_for(200ms);
    returned = true;
  };
  S->SetOnRecv(got.Handler());
  S->SetActived(true);
  Send("one");
  ASSERT_TRUE(test::WaitUntil([&] { return inside.load(); }));
  Send("two");  // waits in the socket while the first call runs
  Close();
  EXPECT_TRUE(returned.load()) << "the close returned before the handler call";
  SocketDouble::Get().ClearCalls();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.Count(), 1u);
  EXPECT_EQ(ReceiverCalls(), 0u) << "a socket call after the stop";
}

TEST_F(Receiver, AHandlerThatClearsActivedOrDeletesTheComponentStopsItsOwnReceiver) {
  for (bool deleteIt : {false, true}) {
    Collector& c = deleteIt ? second : first;
    At = test::FreshEndpoint();
    auto* s = test::LoopbackSocket(At).release();
    std::atomic<bool> closed{false};
    c.Then = [&](const test::Datagram&) {
      if (deleteIt)
        delete s;
      else
        s->SetActived(false);
      closed = true;
    };
    s->SetOnRecv(c.Handler());
    SocketDouble::Get().ClearCalls();
    s->SetActived(true);
    Send("close yourself");
    Send("never delivered");
    ASSERT_TRUE(test::WaitUntil([&] { return closed.load(); }));
    EXPECT_TRUE(BackToStartingThreads()) << "the receive thread did not end";
    EXPECT_EQ(c.Count(), 1u);
    ExpectNothingReadAfterTheClose();
    if (!deleteIt) {
      EXPECT_FALSE(s->Actived());
      EXPECT_EQ(s->SocketHandle(), sys::kNoSocket);
      delete s;
    }
  }
}

// A careless exception class: what() gives no text at all.
struct TNullWhat : std::exception {
  const char* what() const noexcept override { return nullptr; }
};

TEST_F(Receiver, AfterAHandlerThrowsNothingIsDeliveredUntilReopenedAndItsMessageIsKept) {
  got.Then = [](const test::Datagram& d) {
    if (d.Text() == "throw") throw std::runtime_error("handler failed");
    if (d.Text() == "throw 42") throw 42;
    if (d.Text() == "throw null") throw TNullWhat();
  };
  S->SetOnRecv(got.Handler());
  EXPECT_EQ(S->ReceiveError(), "");
  S->SetActived(true);
  EXPECT_EQ(S->ReceiveError(), "");
  Send("throw");
  ASSERT_TRUE(test::WaitUntil([&] { return !S->ReceiveError().empty(); }));
  EXPECT_EQ(S->ReceiveError(), "handler failed");
  EXPECT_TRUE(BackToStartingThreads());
  Send("lost");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.Count(), 0u);  // the throwing call stored nothing
  EXPECT_TRUE(S->Actived());
  Close();
  EXPECT_EQ(S->ReceiveError(), "handler failed") << "kept until the next open";
  S->SetActived(true);
  EXPECT_EQ(S->ReceiveError(), "");
  Send("again");
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(got.Got()[0].Text(), "again");
  Send("throw 42");
  ASSERT_TRUE(test::WaitUntil([&] { return !S->ReceiveError().empty(); }));
  EXPECT_EQ(S->ReceiveError(), "an exception that is not a std::exception");
  Close();
  S->SetActived(true);
  Send("throw null");  // the process goes on
  ASSERT_TRUE(test::WaitUntil([&] { return !S->ReceiveError().empty(); }));
  EXPECT_EQ(S->ReceiveError(), "an exception without a message");
  EXPECT_TRUE(BackToStartingThreads());
}

TEST_F(Receiver, AHandlerThatDeletesItsComponentAndThenThrowsEndsTheThreadCleanly) {
  auto* s = test::LoopbackSocket(At).release();
  S.reset();
  std::atomic<bool> deleted{false};
  got.Then = [&](const test::Datagram&) {
    delete s;
    deleted = true;
    throw std::runtime_error("after the delete");
  };
  s->SetOnRecv(got.Handler());
  s->SetActived(true);
  Send("go");
  ASSERT_TRUE(test::WaitUntil([&] { return deleted.load(); }));
  EXPECT_TRUE(BackToStartingThreads());
}

TEST_F(Receiver, AFailedReceiveIsReportedAsMinusOneFromTheSenderRecordAsItWas) {
  SocketDouble::Get().Fail(SocketDouble::ReadCall());  // the first read, before any datagram
  S->SetOnRecv(got.Handler());
  S->SetActived(true);
  // The failed read leaves the first in the socket (recvmmsg) or takes it with it (io_uring).
  Send("read later or lost with the failure");
  Send("after the failure");
  ASSERT_TRUE(test::WaitUntil([&] {
    auto d = got.Got();
    return !d.empty() && d.back().Text() == "after the failure";
  }));
  auto d = got.Got();
  EXPECT_EQ(d[0].Len, -1);
  EXPECT_EQ(d[0].FromIP, "0.0.0.0");
  EXPECT_EQ(d[0].FromPort, 0);
  EXPECT_EQ(d.back().FromIP, "127.0.0.1");  // the loop went on to the next wait
  EXPECT_LE(d.size(), 3u);
}

TEST_F(Receiver, ReopeningTakesTheHandlerAndSendBufSizeOfThatMoment) {
  second.KeepOnCut = 2048;
  S->SetOnRecv(first.Handler());
  S->SetActived(true);
  Close();
  S->SetOnRecv(second.Handler());
  S->SetSendBufSize(2048);
  S->SetActived(true);
  Send(std::string(3000, 'x'));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(second.Got()[0].Len, -1);
  EXPECT_EQ(first.Count(), 0u);
}

TEST_F(Receiver, OnDataArriveWhileOpen) {
  // Without a handler: datagrams wait in the socket until one is assigned.
  S->SetActived(true);
  Send("queued");
  std::this_thread::sleep_for(20ms);
  S->SetOnRecv(first.Handler());
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.Got()[0].Text(), "queued");
  // With one: a replacement, or removal, is ignored.
  S->SetOnRecv(second.Handler());
  S->SetOnRecv(TUDPOnRecv{});
  EXPECT_EQ(S->OnDataArrive(), first.Handler());
  Send("still first");
  ASSERT_TRUE(first.WaitFor(2));
  EXPECT_EQ(second.Count(), 0u);
}

TEST_F(Receiver, WithCanReadFalseAHandlerIsStoredAndNothingStarts) {
  S->SetCanRead(false);
  S->SetActived(true);
  SocketDouble::Get().ClearCalls();
  S->SetOnRecv(got.Handler());
  EXPECT_EQ(S->OnDataArrive(), got.Handler());
  EXPECT_EQ(test::ThreadCount(), Threads);
}

TEST_F(Receiver, SendRefusesBadArgumentsWithoutASocketCall) {
  S->SetActived(true);
  char byte = 'x';
  SocketDouble::Get().ClearCalls();
  EXPECT_FALSE(S->Send(&byte, -1));
  EXPECT_FALSE(S->Send(&byte, 65508));
  EXPECT_FALSE(S->Send(nullptr, 1));
  EXPECT_TRUE(SocketDouble::Get().Calls().empty());
  EXPECT_TRUE(S->Send(nullptr, 0));  // an empty datagram
  // The largest datagram IPv4 carries goes, alone and in a batch.
  const std::string largest(TMulticastSocket::kMaxDatagram, 'L');
  EXPECT_TRUE(S->Send(largest.data(), TMulticastSocket::kMaxDatagram)) << S->LastError();
  const TDatagram batch[] = {{largest.data(), TMulticastSocket::kMaxDatagram}};
  EXPECT_EQ(S->Send(batch), 1u) << S->LastError();

  auto reader = test::LoopbackSocket(At);
  reader->SetCanWrite(false);
  reader->SetActived(true);
  ASSERT_TRUE(reader->Actived());
  SocketDouble::Get().ClearCalls();
  EXPECT_FALSE(reader->Send(&byte, 1));
  EXPECT_TRUE(SocketDouble::Get().Calls().empty());
}

TEST_F(Receiver, AHandlerRepliesWithSendAndOtherThreadsSendMeanwhile) {
  auto echo = test::LoopbackSocket(At);
  echoed.Then = [&](const test::Datagram& d) {
    if (d.Text().rfind("ping", 0) == 0) echo->Send(("pong" + d.Text().substr(4)).data(), 5);
  };
  for (auto* s : {echo.get(), S.get()}) s->SetRecvBufSize(TMulticastSocket::kMaxBufSize);
  echo->SetOnRecv(echoed.Handler());
  echo->SetActived(true);
  S->SetOnRecv(heard.Handler());
  S->SetActived(true);
  auto pongs = [&] {
    std::size_t n = 0;
    for (const auto& d : heard.Got()) n += d.Text().rfind("pong", 0) == 0;
    return n;
  };
  // Another thread sends on the echo's own socket while its receiver reads it.
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) {
      echo->Send("noise", 5);
      std::this_thread::sleep_for(200us);
    }
  });
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(S->Send(("ping" + std::to_string(i)).data(), 5));
    ASSERT_TRUE(test::WaitUntil([&] { return pongs() == i + 1; })) << "no answer to ping " << i;
  }
  done = true;
  other.join();
}

TEST_F(Receiver, AReadThatKeepsFailingNeitherSpinsNorDelaysTheStop) {
  SocketDouble::Get().FailEvery(SocketDouble::ReadCall(), ENOMEM);
  S->SetOnRecv(got.Handler());
  S->SetActived(true);
  // A datagram every millisecond: where a failed read consumes what it failed on (io_uring),
  // the next one fails again as soon as the receiver reads.
  std::atomic<bool> done{false};
  std::thread feed([&] {
    test::RawSender raw;
    for (int i = 0; i < 300 && !done.load(); ++i) {
      raw.SendTo(At.Group, At.Port, "wakes the receiver, then cannot be read");
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  // One call per failed read, but the reads come ever further apart: 1, 2, 4 ... ms.
  EXPECT_GE(got.Count(), 2u);
  EXPECT_LE(got.Count(), 15u) << "the receiver spins on a failing read";
  for (const auto& d : got.Got()) EXPECT_EQ(d.Len, -1);
  Close();  // while it pauses: the stop does not wait for the pause to end
  done = true;
  feed.join();
  EXPECT_TRUE(BackToStartingThreads());
  EXPECT_EQ(S->ReceiveError(), "") << "a failure that may pass does not end the receiver";
}

TEST_F(Receiver, ASocketThatCannotBeReadEndsTheReceiverWithItsReasonAfterOneCall) {
  const int errors[] = {EBADF, ENOTSOCK, EINVAL};
  for (int error : errors) {
    Collector c;
    S = test::LoopbackSocket(At = test::FreshEndpoint());
    SocketDouble::Get().FailEvery(SocketDouble::ReadCall(), error);
    S->SetOnRecv(c.Handler());
    S->SetActived(true);
    ASSERT_TRUE(Raw.SendTo(At.Group, At.Port, "unreadable"));
    ASSERT_TRUE(test::WaitUntil([&] { return !S->ReceiveError().empty(); })) << error;
    EXPECT_TRUE(BackToStartingThreads()) << error;
    EXPECT_NE(S->ReceiveError().find(std::strerror(error)), std::string::npos) << S->ReceiveError();
    ASSERT_EQ(c.Count(), 1u) << error;
    EXPECT_EQ(c.Got()[0].Len, -1);
    EXPECT_TRUE(S->Actived());
    SocketDouble::Get().Reset();
    S.reset();  // before the collector goes
  }
}

TEST_F(Receiver, EachOpenReadsThroughIoUringWhereTheKernelAllowsItElseThroughRecvmmsg) {
  auto opened = [](const char* call) {
    for (const auto& c : SocketDouble::Get().Calls(call))
      if (c.Result >= 0) return true;
    return false;
  };
  S->SetOnRecv(got.Handler());
  SocketDouble::Get().ClearCalls();
  ASSERT_TRUE(S->Connect()) << S->LastError();
  EXPECT_EQ(opened("uring_setup"), SocketDouble::ReadsThroughUring());
  EXPECT_NE(opened("epoll_create"), SocketDouble::ReadsThroughUring());
  Close();
  if (!SocketDouble::ReadsThroughUring())
    GTEST_SKIP() << "this host's receivers read through recvmmsg: no ring to refuse";
  // Too old a kernel, a seccomp filter, kernel.io_uring_disabled: the same open, through recvmmsg.
  for (int error : {ENOSYS, EPERM, EINVAL}) {
    SCOPED_TRACE(std::strerror(error));
    Collector c;
    S = test::LoopbackSocket(At = test::FreshEndpoint());
    S->SetOnRecv(c.Handler());
    SocketDouble::Get().Fail("uring_setup", -1, 1, error);
    SocketDouble::Get().ClearCalls();
    ASSERT_TRUE(S->Connect()) << S->LastError();
    EXPECT_TRUE(opened("epoll_create"));
    Send("read through recvmmsg");
    ASSERT_TRUE(c.WaitFor(1));
    EXPECT_FALSE(SocketDouble::Get().Calls("recvmmsg").empty());
    S.reset();  // before the collector goes
  }
}

TEST_F(Receiver, StartReceiveWhileClosedStartsNothingAndTheNextOpenReceivesEverything) {
  S->SetOnRecv(got.Handler());
  S->StartReceive();
  EXPECT_EQ(S->LastErrorCode(), TMulticastError::NotOpen);
  EXPECT_NE(S->LastError().find("not open"), std::string::npos) << S->LastError();
  EXPECT_EQ(test::ThreadCount(), Threads);
  EXPECT_EQ(got.Count(), 0u);
  ASSERT_TRUE(S->Connect()) << S->LastError();
  for (const char* text : {"one", "two", "three"}) Send(text);
  ASSERT_TRUE(got.WaitFor(3)) << got.Count() << " of 3 arrived";
  EXPECT_EQ(got.Got()[2].Text(), "three");
}

TEST_F(Receiver, ReceiveErrorAndLastErrorCanBeReadFromAnotherThreadWhileTheOwnerReopens) {
  // Each open's receiver ends on its first datagram with a message of its own, so that the
  // monitor reads kept messages as well as empty ones while the opens replace them.
  got.Then = [](const test::Datagram&) { throw std::runtime_error("the handler gave up"); };
  S->SetOnRecv(got.Handler());
  std::atomic<bool> done{false};
  std::atomic<std::size_t> seen{0};
  std::thread monitor([&] {
    while (!done.load()) {
      const String why = S->ReceiveError();
      seen += why.size() + S->LastError().size() + (S->LastErrorCode() ? 1 : 0);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(S->Connect()) << i << ": " << S->LastError();
    if (i % 8 == 0) Send("end the receiver");
    S->SetActived(false);
  }
  done = true;
  monitor.join();
  EXPECT_TRUE(BackToStartingThreads());
}

TEST_F(Receiver, AHandlerThatClosesAndReopensItsComponentIsNeverOverlapped) {
  // Every call reopens the component and then takes its time: the new receiver, already
  // running, must not call before this call has returned.
  constexpr int kCycles = 2000;
  std::atomic<int> cycles{0};
  got.Then = [&](const test::Datagram&) {
    if (cycles.load() >= kCycles) return;
    S->SetActived(false);
    S->SetActived(true);
    cycles.fetch_add(1);
    std::this_thread::sleep_for(20us);
  };
  S->SetOnRecv(got.Handler());
  S->SetActived(true);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    test::RawSender raw;
    while (!done.load()) {
      raw.SendTo(At.Group, At.Port, "again");
      std::this_thread::sleep_for(10us);
    }
  });
  EXPECT_TRUE(test::WaitUntil([&] { return cycles.load() >= kCycles; }, 20s)) << cycles.load();
  done = true;
  sender.join();
  Close();
  EXPECT_FALSE(got.Overlapped()) << "two handler calls ran at once";
  EXPECT_TRUE(BackToStartingThreads());
}

TEST_F(Receiver, AThousandOpenCloseCyclesLeaveDescriptorsAndThreadsAsTheyWere) {
  S->SetOnRecv(got.Handler());
  const int fds = test::OpenDescriptorCount();
  for (int i = 0; i < 1000; ++i) {
    S->SetActived(true);
    ASSERT_TRUE(S->Actived()) << i;
    if (i % 100 == 0) S->Send("x", 1);
    S->SetActived(false);
  }
  EXPECT_EQ(test::OpenDescriptorCount(), fds);
  EXPECT_TRUE(BackToStartingThreads());
}

}  // namespace
}  // namespace skylark
