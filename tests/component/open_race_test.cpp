// The start of the receive thread against its first handler call: with the opening thread held
// right after the thread start, and datagrams already queued, a handler that closes or deletes
// its component on its very first call must behave as on any later one.
#include <gtest/gtest.h>

#include <atomic>

#include <skylark/MulticastSocket.h>
#include <skylark/core/TThread.h>
#include "framework/core/ThreadStartHook.h"
#include "platform/sockets.h"
#include "tests/support/Collector.h"
#include "tests/support/RawSockets.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using namespace std::chrono_literals;
using test::SocketDouble;

// While one is alive, every thread start holds the starting thread: it first floods the group,
// then waits until the first handler call has returned (or a deadline has passed).
class HeldStart {
 public:
  explicit HeldStart(const test::Endpoint& at) : FAt(at) {
    Current.store(this);
    SetThreadStartHook(&Hold);
  }
  ~HeldStart() {
    SetThreadStartHook(nullptr);
    Current.store(nullptr);
  }
  int Holds() const { return FHolds.load(); }
  // Called by the handler once its first call has done its work.
  void FirstCallDone() { FDone.store(true); }

 private:
  static void Hold() {
    HeldStart* h = Current.load();
    if (h == nullptr) return;
    ++h->FHolds;
    for (int i = 0; i < 50; ++i) h->FRaw.SendTo(h->FAt.Group, h->FAt.Port, "flood");
    test::WaitUntil([h] { return h->FDone.load(); });
  }

  static inline std::atomic<HeldStart*> Current{nullptr};
  test::Endpoint FAt;
  test::RawSender FRaw;
  std::atomic<int> FHolds{0};
  std::atomic<bool> FDone{false};
};

enum class Starter { Connect, SetOnRecvWhileOpen };
enum class Action { ClearActived, Delete };

TEST(OpenRace, AHandlerThatClosesOrDeletesOnItsFirstCallFindsTheComponentFullyOpen) {
  struct Case {
    const char* What;
    Starter By;
    Action Does;
  } cases[] = {
      {"Connect, clear Actived", Starter::Connect, Action::ClearActived},
      {"Connect, delete", Starter::Connect, Action::Delete},
      {"SetOnRecv while open, clear Actived", Starter::SetOnRecvWhileOpen, Action::ClearActived},
      {"SetOnRecv while open, delete", Starter::SetOnRecvWhileOpen, Action::Delete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const int threads = test::ThreadCount();
    const int fds = test::OpenDescriptorCount();
    const auto at = test::FreshEndpoint();
    test::Collector got;  // outlives the receive thread
    TMulticastSocket* s = test::LoopbackSocket(at).release();
    SocketDouble::Get().ClearCalls();
    std::atomic<bool> sawActived{false};
    std::atomic<bool> acted{false};
    {
      HeldStart held(at);
      got.Then = [&](const test::Datagram&) {
        if (acted.load()) return;  // a later call: counted, and a failure below
        sawActived = s->Actived();
        if (c.Does == Action::Delete)
          delete s;
        else
          s->SetActived(false);
        acted = true;
        held.FirstCallDone();
      };
      if (c.By == Starter::Connect) {
        s->SetOnRecv(got.Handler());
        // Its result is the open's own: it reads nothing of the component once the receiver
        // runs, where Actived() read here would race with the handler's close.
        EXPECT_TRUE(s->Connect());
      } else {
        s->SetActived(true);
        ASSERT_TRUE(s->Actived());
        s->SetOnRecv(got.Handler());
      }
      ASSERT_EQ(held.Holds(), 1) << "the hook never held the opening thread";
    }
    ASSERT_TRUE(acted.load()) << "no handler call while the opening thread was held";
    EXPECT_TRUE(sawActived.load()) << "the first call saw the component half open";
    EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }))
        << "the receive thread did not end";
    // No thread ever waits on, or reads, the descriptor once it is closed.
    bool closed = false;
    for (const auto& call : SocketDouble::Get().Calls()) {
      if (call.Name == "close") {
        closed = true;
        continue;
      }
      if (closed && (call.Name == SocketDouble::ReadCall() || call.Name == "poll" ||
                     call.Name == SocketDouble::WaitCall()))
        ADD_FAILURE() << call.Name << " on descriptor " << call.Fd << " after a close";
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.Count(), 1u) << "a handler call after the close";
    if (c.Does == Action::ClearActived) {
      EXPECT_FALSE(s->Actived());
      EXPECT_EQ(s->SocketHandle(), sys::kNoSocket);
      delete s;
    }
    EXPECT_EQ(test::OpenDescriptorCount(), fds) << "a descriptor left open";
  }
}

}  // namespace
}  // namespace skylark
