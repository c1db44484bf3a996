#include "MulticastSocket/Address6.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

#include <skylark/core/TypeInfo.h>
#include "platform/sockets.h"

namespace skylark {
namespace {

bool AllDigits(const String& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

bool LooksIPv4(const String& text) {
  in_addr a{};
  return text.find('\0') == String::npos && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool LooksIPv6(const String& text) {
  String why;
  return text.find('\0') == String::npos &&
         (ParseAddress6(text, why) ||
          (text.find('%') != String::npos && ParseAddress6(text.substr(0, text.find('%')), why)));
}

std::optional<TAddress6> ParseAddress6(const String& text, String& why) {
  if (text.find('\0') != String::npos) {
    why = "holds a NUL";
    return std::nullopt;
  }
  const auto percent = text.find('%');
  const String address = text.substr(0, percent);
  TAddress6 out;
  if (sys::inet_pton6(address.c_str(), out.Address) != 1) {
    why = LooksIPv4(address) ? "is an IPv4 address" : "is no IPv6 address";
    return std::nullopt;
  }
  if (IN6_IS_ADDR_V4MAPPED(&out.Address)) {
    why = "is an IPv4 address mapped into IPv6";
    return std::nullopt;
  }
  if (percent == String::npos) return out;
  const String zone = text.substr(percent + 1);
  if (zone.empty()) {
    why = "has an empty zone after '%'";
    return std::nullopt;
  }
  // A number names the interface by its index, anything else by its name (getaddrinfo's rule).
  if (AllDigits(zone)) {
    std::string name;
    const unsigned long index = zone.size() <= 10 ? std::stoul(zone) : 0;
    if (index == 0 || index > 0xFFFFFFFFul ||
        sys::if_indextoname(static_cast<unsigned>(index), name) != 0) {
      why = "has the zone " + zone + ", which is the index of no interface";
      return std::nullopt;
    }
    out.Zone = static_cast<std::uint32_t>(index);
    return out;
  }
  out.Zone = sys::if_nametoindex(zone.c_str());
  if (out.Zone == 0) {
    why = "has the zone " + FormQuoteShort(zone) + ", which no interface has";
    return std::nullopt;
  }
  return out;
}

String AddressText6(const in6_addr& address, std::uint32_t zone) {
  String text = sys::inet_ntop6(address);
  if (zone == 0) return text;
  std::string name;
  if (sys::if_indextoname(zone, name) != 0) name = std::to_string(zone);
  return text + "%" + name;
}

bool TakesZone(const in6_addr& address) {
  if (IN6_IS_ADDR_LINKLOCAL(&address)) return true;
  return IN6_IS_ADDR_MULTICAST(&address) && GroupScope(address) <= 2;
}

String GroupRefusal6(const String& text) {
  String why;
  const std::optional<TAddress6> group = ParseAddress6(text, why);
  if (!group) return why;
  if (!IN6_IS_ADDR_MULTICAST(&group->Address)) return "is no multicast group (ff00::/8)";
  switch (GroupScope(group->Address)) {
    case 0x0:
    case 0xF:
      return "has a reserved scope (" +
             std::string(1, "0123456789abcdef"[GroupScope(group->Address)]) + ")";
    case 0x1:
      return "is interface-local (ff01::/16), which Linux does not carry";
    default:
      break;
  }
  if (group->Zone != 0 && !TakesZone(group->Address))
    return "has a zone, which only a link-local group takes";
  return String();
}

}  // namespace skylark
