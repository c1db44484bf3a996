// The tests' main: before each test the double forwards everything again and the host's only
// address is 127.0.0.1 (the resolver's, on no listed interface; no IPv6 one), so no test depends on
// the machine's resolver or interfaces or touches eth0.
#include <gtest/gtest.h>

#include "tests/support/SocketDouble.h"

namespace {

class ResetDouble : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    auto& d = skylark::test::SocketDouble::Get();
    d.Reset();
    d.SetHostAddresses(std::vector<std::string>{"127.0.0.1"});
    d.SetHostAddresses6(std::vector<std::string>{});
    d.SetInterfaceAddresses(std::vector<skylark::test::FakeInterfaceAddress>{});
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetDouble);
  return RUN_ALL_TESTS();
}
