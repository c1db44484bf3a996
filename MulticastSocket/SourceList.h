// The senders of a source-specific join as SourceAddress holds them: IPv4 unicast addresses
// separated by commas, blanks around each allowed. The writer checks a text with it, and the
// open reads the stored text with it again.
#pragma once

#include <netinet/in.h>

#include <vector>

#include <skylark/core/String.h>

namespace skylark {

struct TSourceList {
  // In the order written, network byte order; empty for the empty text (any source).
  std::vector<in_addr_t> Addresses;
  // Why the text is no such list ("224.0.0.9 is a multicast address"); empty when it is one.
  String Problem;
};

TSourceList ParseSources(const String& text);

}  // namespace skylark
