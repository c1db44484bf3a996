#include "MulticastSocket/SourceList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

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

// Reads the entries of `text` with `read`, which gives an entry's address or none with the
// reason in its second argument; `same` tells two addresses apart. The list, or its first
// problem (and no address).
template <class List, class Read, class Same>
List ReadList(const String& text, Read read, Same same) {
  List list;
  if (Trimmed(text).empty()) {
    if (!text.empty()) list.Problem = "names no address";
    return list;
  }
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    const String item = Trimmed(text.substr(at, comma == String::npos ? String::npos : comma - at));
    std::optional<typename decltype(List::Addresses)::value_type> address;
    if (item.empty())
      list.Problem = "has an empty entry between commas";
    else
      address = read(item, list.Problem);
    if (address && std::any_of(list.Addresses.begin(), list.Addresses.end(),
                               [&](const auto& a) { return same(a, *address); }))
      list.Problem = "names " + item + " twice";
    if (!address || !list.Problem.empty()) {
      list.Addresses.clear();
      return list;
    }
    list.Addresses.push_back(*address);
    if (comma == String::npos) return list;
    at = comma + 1;
  }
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

std::optional<in_addr_t> ReadSource(const String& item, String& problem) {
  in_addr parsed{};
  // Four decimal parts and nothing more: a NUL or a trailing word is no address.
  if (item.find('\0') != String::npos || ::inet_pton(AF_INET, item.c_str(), &parsed) != 1) {
    problem = FormQuoteShort(item) + " is not an IPv4 address (four numbers 0 to 255)";
    return std::nullopt;
  }
  problem = NotASender(item, parsed.s_addr);
  if (!problem.empty()) return std::nullopt;
  return parsed.s_addr;
}

std::optional<TAddress6> ReadSource6(const String& item, String& problem) {
  String why;
  const std::optional<TAddress6> parsed = ParseAddress6(item, why);
  if (!parsed) {
    problem = FormQuoteShort(item) + " " + why;
    if (LooksIPv4(item)) problem += " (IPv4 sources take TMulticastSocket)";
    return std::nullopt;
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&parsed->Address))
    problem = item + " is the unspecified address, no sender";
  else if (IN6_IS_ADDR_MULTICAST(&parsed->Address))
    problem = item + " is a multicast address";
  else if (parsed->Zone != 0 && !TakesZone(parsed->Address))
    problem = item + " has a zone, which only a link-local address takes";
  if (!problem.empty()) return std::nullopt;
  return parsed;
}

}  // namespace

TSourceList ParseSources(const String& text) {
  return ReadList<TSourceList>(text, &ReadSource, [](in_addr_t a, in_addr_t b) { return a == b; });
}

TSourceList6 ParseSources6(const String& text) {
  // The same sender twice is the same address; a zone only says on which link, which the open
  // checks against LocalAddress's.
  return ReadList<TSourceList6>(text, &ReadSource6, [](const TAddress6& a, const TAddress6& b) {
    return std::memcmp(&a.Address, &b.Address, sizeof a.Address) == 0;
  });
}

}  // namespace skylark
