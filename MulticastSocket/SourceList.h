// The senders of a source-specific join as SourceAddress holds them: unicast addresses of the
// component's family separated by commas, blanks around each allowed. The writer checks a text
// with it, and the open reads the stored text with it again.
#pragma once

#include <netinet/in.h>

#include <vector>

#include <skylark/core/String.h>
#include "MulticastSocket/Address6.h"

namespace skylark {

struct TSourceList {
  // In the order written, network byte order; empty for the empty text (any source).
  std::vector<in_addr_t> Addresses;
  // Why the text is no such list ("224.0.0.9 is a multicast address"); empty when it is one.
  String Problem;
};

// IPv4 addresses, four decimal numbers each.
TSourceList ParseSources(const String& text);

struct TSourceList6 {
  // In the order written, each with the zone written after it (0: none).
  std::vector<TAddress6> Addresses;
  String Problem;
};

// IPv6 addresses in any spelling, a link-local one with or without its zone.
TSourceList6 ParseSources6(const String& text);

}  // namespace skylark
