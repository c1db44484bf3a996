#include "MulticastSocket/SourceList.h"

#include <arpa/inet.h>

#include <algorithm>

#include <skylark/core/String.h>
#include <skylark/core/TypeInfo.h>

namespace skylark {
namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

String Trimmed(const String& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && Blank(text[first])) ++first;
  while (last > first && Blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// Why `address` (network byte order) cannot send a datagram, or empty when it can.
String NotASender(const String& shown, in_addr_t address) {
  const std::uint32_t host = ntohl(address);
  if (host == INADDR_ANY) return shown + " is the wildcard address, no sender";
  if (host == INADDR_BROADCAST) return shown + " is the broadcast address";
  if (IN_MULTICAST(host)) return shown + " is a multicast address";
  if ((host >> 28) == 0xF) return shown + " is a reserved address (240.0.0.0/4)";
  return String();
}

}  // namespace

TSourceList ParseSources(const String& text) {
  TSourceList list;
  if (Trimmed(text).empty()) {
    if (!text.empty()) list.Problem = "names no address";
    return list;
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    const String item = Trimmed(text.substr(at, comma == String::npos ? String::npos : comma - at));
    in_addr parsed{};
    // Four decimal parts and nothing more: a NUL or a trailing word is no address.
    if (item.empty()) {
      list.Problem = "has an empty entry between commas";
    } else if (item.find('\0') != String::npos ||
               ::inet_pton(AF_INET, item.c_str(), &parsed) != 1) {
      list.Problem = FormQuoteShort(item) + " is not an IPv4 address (four numbers 0 to 255)";
    } else {
      list.Problem = NotASender(item, parsed.s_addr);
    }
    if (list.Problem.empty() && std::find(list.Addresses.begin(), list.Addresses.end(),
                                          parsed.s_addr) != list.Addresses.end())
      list.Problem = "names " + item + " twice";
    if (!list.Problem.empty()) {
      list.Addresses.clear();
      return list;
    }
    list.Addresses.push_back(parsed.s_addr);
    if (comma == String::npos) return list;
    at = comma + 1;
  }
}

}  // namespace skylark
