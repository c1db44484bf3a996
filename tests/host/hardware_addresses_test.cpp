// LocalMAC against what `ip -o link` says of the real host.
#include <gtest/gtest.h>

#include <cstdlib>

#include <skylark/MulticastSocket.h>
#include "tests/support/IpLink.h"

namespace skylark {
namespace {

TEST(LocalMACOnThisHost, ListsTheHardwareAddressesThatIpLinkShowsInItsOrder) {
  if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command (iproute2)";
  TStringList list;
  TMulticastSocket::LocalMAC(list);
  for (const String& e : list.Items()) EXPECT_TRUE(test::IsMacText(e, '-', true)) << e;
  EXPECT_EQ(list.Items(), test::IpLinkHardwareAddresses());
}

}  // namespace
}  // namespace skylark
