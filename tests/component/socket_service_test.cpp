/*
 * Checks the use count behind the socket service through a socket double that records start-up and
 * clean-up calls: the first initialization starts the service, later ones only count, and the
 * finalization that brings the count to zero cleans up.
 */
#include "MulticastSocket/SocketService.h"

#include <gtest/gtest.h>

#include <skylark/core/Exception.h>
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::SocketDouble;

// Loading the test binary already ran the unit's initialization once. Each test starts from a
// stopped service and leaves it started again, as the unload hook expects.
class SocketService : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SocketServiceUseCount(), 1);
    MulticastSocketFinalization();
    ASSERT_EQ(SocketServiceUseCount(), 0);
    // Comes after the finalization above, whose own clean-up call would otherwise add one to the
    // counts the tests compare.
    SocketDouble::Get().ClearCalls();
  }
  void TearDown() override {
    while (SocketServiceUseCount() > 0) MulticastSocketFinalization();
    // Must precede the initialization, so that a failure or version a test has set cannot affect
    // this start.
    SocketDouble::Get().Reset();
    MulticastSocketInitialization();
  }
  static std::size_t Count(const char* name) { return SocketDouble::Get().Calls(name).size(); }
};

TEST_F(SocketService, StartsOnceAndStopsAtTheLastFinalization) {
  MulticastSocketInitialization();
  MulticastSocketInitialization();
  MulticastSocketFinalization();
  // The count went 1, 2, 1, so one user remains and no clean-up is due yet.
  EXPECT_EQ(SocketServiceUseCount(), 1);
  EXPECT_EQ(Count("ServiceCleanup"), 0u);
  MulticastSocketFinalization();
  EXPECT_EQ(SocketServiceUseCount(), 0);
  EXPECT_EQ(Count("ServiceStartup"), 1u);
  EXPECT_EQ(Count("ServiceCleanup"), 1u);
}

TEST_F(SocketService, AFailedStartUpRaisesExactlyTheMessageAndStillCounts) {
  SocketDouble::Get().Fail("ServiceStartup");
  try {
    MulticastSocketInitialization();
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot use the socket service!");
    EXPECT_EQ(e.Message(), "Cannot use the socket service!");
  }
  // The failed start took the count from 0 to 1; the next call makes it 2, so two finalizations
  // are needed to reach the single clean-up.
  EXPECT_EQ(SocketServiceUseCount(), 1);
  MulticastSocketInitialization();  // not tried again
  EXPECT_EQ(Count("ServiceStartup"), 1u);
  MulticastSocketFinalization();
  MulticastSocketFinalization();
  EXPECT_EQ(Count("ServiceCleanup"), 1u);
}

TEST_F(SocketService, AnotherVersionAndAFailedCleanUpRaiseNothing) {
  SocketDouble::Get().SetStartupVersion(0x0101);
  EXPECT_NO_THROW(MulticastSocketInitialization());
  SocketDouble::Get().Fail("ServiceCleanup");
  EXPECT_NO_THROW(MulticastSocketFinalization());
  EXPECT_EQ(SocketServiceUseCount(), 0);
  EXPECT_EQ(Count("ServiceCleanup"), 1u);
}

}  // namespace
}  // namespace skylark
