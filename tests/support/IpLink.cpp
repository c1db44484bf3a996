/*
 * Runs the ip tool and picks the 6-byte hardware addresses out of its output, which has one line
 * for each link. IsMacText is the filter that both recognises an address there and checks its form
 * for a given separator and letter case.
 */
#include "tests/support/IpLink.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace skylark::test {

bool IsMacText(const std::string& t, char separator, bool upper) {
  if (t.size() != 17) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // Counting from 0, positions 2, 5, 8, 11 and 14 hold the separators; the other twelve must be
    // hexadecimal digits.
    if (i % 3 == 2) {
      if (c != separator) return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c)) ||
               (std::isalpha(static_cast<unsigned char>(c)) && (std::isupper(c) != 0) != upper)) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> IpLinkHardwareAddresses() {
  std::vector<std::string> out;
  FILE* p = popen("ip -o link 2>/dev/null", "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    // "... link/ether 02:fc:00:00:00:01 brd ff:ff:ff:ff:ff:ff"; a tunnel's is "link/ipip
    // 10.9.8.7 peer 10.9.8.6", of another length.
    const char* link = std::strstr(line, " link/");
    if (link == nullptr) continue;
    const char* address = std::strchr(link + 1, ' ');
    if (address == nullptr) continue;
    std::string text(address + 1, std::min<std::size_t>(17, std::strlen(address + 1)));
    // A longer link address has ':' here, so its first 17 characters are not mistaken for a whole
    // address.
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

}  // namespace skylark::test
