// IPv6 address texts as the IPv6 component takes them: an address with an optional zone after
// '%' (an interface's name or index, as getaddrinfo and `ip -6` write it: "fe80::1%eth0"), and
// the scopes of multicast groups (RFC 4291: ff<flags><scope>::).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>

#include <skylark/core/String.h>

namespace skylark {

struct TAddress6 {
  in6_addr Address{};
  std::uint32_t Zone = 0;  // the interface's index; 0 without a zone
};

// Reads `text` (no blanks around it): an IPv6 address, then optionally '%' and a zone that is
// an interface's name or a decimal index. None, with the reason in `why`, for anything else:
// "is no IPv6 address", "is an IPv4 address", "has the zone 'eth9', which no interface has".
std::optional<TAddress6> ParseAddress6(const String& text, String& why);

// `address` in RFC 5952 form, with "%" and the interface's name (its index where it has none)
// when `zone` is not 0.
String AddressText6(const in6_addr& address, std::uint32_t zone);

// The scope of a multicast group: the low 4 bits of its second byte.
inline unsigned GroupScope(const in6_addr& group) {
  return group.s6_addr[1] & 0x0F;
}
// Whether `address` takes a zone: link-local unicast, and interface- and link-local groups.
bool TakesZone(const in6_addr& address);

// Why `text` is no IPv6 group that the component can join and send to; empty when it is one.
String GroupRefusal6(const String& text);

// Whether `text` reads as an IPv4 address (dotted decimal, as inet_addr reads it).
bool LooksIPv4(const String& text);
// Whether `text` reads as an IPv6 address, with or without a zone.
bool LooksIPv6(const String& text);

}  // namespace skylark
