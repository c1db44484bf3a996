// The test build's network guard: no component of a test opens on an address off loopback.
#include "tests/support/LoopbackGuard.h"

#include <gtest/gtest.h>

#include <skylark/MulticastSocket.h>
#include "tests/support/SocketDouble.h"
#include "tests/support/TestSupport.h"

namespace skylark {
namespace {

TEST(NetworkGuard, AComponentOnAnAddressOffLoopbackDoesNotOpen) {
  // 192.0.2.1 is a documentation address: it belongs to no network.
  test::SocketDouble::Get().SetHostAddresses(std::vector<String>{"192.0.2.1"});
  auto at = test::FreshEndpoint();
  for (bool read : {true, false}) {
    TMulticastSocket s(nullptr);
    ASSERT_EQ(s.LocalAddress(), "192.0.2.1");
    s.SetGroupAddress(at.Group);
    s.SetGroupPort(at.Port);
    s.SetCanRead(read);
    testing::internal::CaptureStderr();
    s.SetActived(true);
    const std::string said = testing::internal::GetCapturedStderr();
    // In a private namespace the address does not exist and the kernel refuses it instead.
    EXPECT_FALSE(s.Actived());
    if (!test::InPrivateNamespace()) {
      EXPECT_NE(said.find("network guard: refused"), std::string::npos) << said;
    }
  }
}

TEST(NetworkGuard, LoopbackAndTheWildcardBindAreAllowed) {
  EXPECT_TRUE(test::GuardAllows(htonl(INADDR_LOOPBACK), "a test"));
  EXPECT_TRUE(test::GuardAllows(htonl(0x7f000002), "a test"));
  EXPECT_TRUE(test::GuardAllows(htonl(INADDR_ANY), "a bind", true));
  if (!test::InPrivateNamespace()) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(test::GuardAllows(htonl(INADDR_ANY), "a join"));
    EXPECT_FALSE(test::GuardAllows(htonl(0x0a000001), "a send"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused a send on 10.0.0.1"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace skylark
