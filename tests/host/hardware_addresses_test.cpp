// LocalMAC against what `ip -o link` says of the real host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <skylark/MulticastSocket.h>

namespace skylark {
namespace {

// Seventeen characters are six hex pairs and five separators, 6 * 2 + 5. Separators sit where i %
// 3 == 2, at 2, 5, 8, 11 and 14; `upper` binds letters only, since digits have no case.
bool IsMacText(const String& t, char separator, bool upper) {
  if (t.size() != 17) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i % 3 == 2) {
      if (c != separator) return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c)) ||
               (std::isalpha(static_cast<unsigned char>(c)) && (std::isupper(c) != 0) != upper)) {
      return false;
    }
  }
  return true;
}

// The 6-byte, non-zero link addresses that `ip -o link` prints, in its (index) order.
std::vector<String> FromIpLink() {
  std::vector<String> out;
  FILE* p = popen("ip -o link 2>/dev/null", "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    // "... link/ether 02:fc:00:00:00:01 brd ff:ff:ff:ff:ff:ff"
    const char* link = std::strstr(line, " link/");
    if (link == nullptr) continue;
    // Searching from past the leading space of " link/" finds the space after the link type, so
    // the address begins at address + 1.
    const char* address = std::strchr(link + 1, ' ');
    if (address == nullptr) continue;
    String text(address + 1, std::min<std::size_t>(17, std::strlen(address + 1)));
    // A longer link address could begin with 17 characters that pass as a MAC, so the next one
    // must end the word. On a short line this is the terminating null.
    const char after = address[1 + text.size()];
    if (!IsMacText(text, ':', false) || (after != ' ' && after != '\n' && after != '\0') ||
        text == "00:00:00:00:00:00")
      continue;
    for (char& c : text) c = c == ':' ? '-' : static_cast<char>(std::toupper(c));
    out.push_back(text);
  }
  pclose(p);
  return out;
}

TEST(LocalMACOnThisHost, ListsTheHardwareAddressesThatIpLinkShowsInItsOrder) {
  // Without ip, FromIpLink returns an empty list, as for a host with no addresses.
  if (std::system("ip -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command (iproute2)";
  TStringList list;
  TMulticastSocket::LocalMAC(list);
  for (const String& e : list.Items()) EXPECT_TRUE(IsMacText(e, '-', true)) << e;
  EXPECT_EQ(list.Items(), FromIpLink());
}

}  // namespace
}  // namespace skylark
