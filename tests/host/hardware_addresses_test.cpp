// LocalMAC against what `ip -o link` says of the real host.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <regex>

#include "MulticastSocket/MulticastSocket.h"

namespace skylark {
namespace {

// The 6-byte, non-zero link addresses that `ip -o link` prints, in its (index) order.
std::vector<String> FromIpLink() {
  std::vector<String> out;
  FILE* p = popen("ip -o link 2>/dev/null", "r");
  if (p == nullptr) return out;
  char line[4096];
  const std::regex address(R"( link/\S+ (([0-9a-f]{2}:){5}[0-9a-f]{2})( |$))");
  while (std::fgets(line, sizeof line, p)) {
    std::cmatch m;
    if (!std::regex_search(line, m, address)) continue;
    String text = m[1].str();
    if (text == "00:00:00:00:00:00") continue;
    for (char& c : text) c = c == ':' ? '-' : static_cast<char>(std::toupper(c));
    out.push_back(text);
  }
  pclose(p);
  return out;
}

TEST(LocalMACOnThisHost, ListsTheHardwareAddressesThatIpLinkShowsInItsOrder) {
  if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command (iproute2)";
  TStringList list;
  TMulticastSocket::LocalMAC(list);
  const std::regex entry("([0-9A-F]{2}-){5}[0-9A-F]{2}");
  for (const String& e : list.Items()) {
    EXPECT_EQ(e.size(), 17u) << e;
    EXPECT_TRUE(std::regex_match(e, entry)) << e;
  }
  EXPECT_EQ(list.Items(), FromIpLink());
}

}  // namespace
}  // namespace skylark
