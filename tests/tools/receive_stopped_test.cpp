#include "tools/mcast/Tool.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/TestSupport.h"
#include "tests/tools/ToolSocket.h"

namespace mcast {
namespace {

struct TThrower {
  void DataArrive(const void*, std::int32_t, skylark::String, std::uint16_t) {
    throw std::runtime_error("disk full\n");
  }
};

constexpr const char* kStopped =
    "the receive thread ended: the handler raised \"disk full\\n\"; nothing more is received";

// What every command shows when a handler's exception ended the receive thread while the
// component stays open.
TEST(ReceiveStopped, TellsTheHandlersExceptionOnceTheThreadEnded) {
  auto socket = ToolSocket();
  TThrower thrower;
  socket->SetOnRecv(skylark::TUDPOnRecv::Bind<&TThrower::DataArrive>(&thrower));
  Open(*socket);
  EXPECT_EQ(ReceiveStopped(*socket), "");
  ASSERT_TRUE(socket->Send("x", 1));
  ASSERT_TRUE(skylark::test::WaitUntil([&] { return !ReceiveStopped(*socket).empty(); }));
  EXPECT_TRUE(socket->Actived());
  EXPECT_EQ(ReceiveStopped(*socket), kStopped);
}

// A command waits on its stop, not on the component: the watch wakes it when the handler raises,
// and once the component is closed the sentence is there.
TEST(ReceiveStopped, AWatchedHandlerThatRaisesWakesTheWait) {
  auto socket = ToolSocket();
  TThrower thrower;
  TStopWait stop;
  TReceiveWatch watch(stop, skylark::TUDPOnRecv::Bind<&TThrower::DataArrive>(&thrower));
  socket->SetOnRecv(watch.Handler());
  Open(*socket);
  EXPECT_FALSE(watch.Ended());
  ASSERT_TRUE(socket->Send("x", 1));
  EXPECT_EQ(stop.WaitUntil(TStopWait::Clock::now() + std::chrono::seconds(5)),
            TStopWait::TWoken::Wake);
  EXPECT_TRUE(watch.Ended());
  socket->SetActived(false);
  EXPECT_EQ(ReceiveStopped(*socket), kStopped);
}

}  // namespace
}  // namespace mcast
