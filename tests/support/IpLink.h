// What `ip -o link` says of the links of the calling thread's network namespace, to hold
// LocalMAC against.
#pragma once

#include <string>
#include <vector>

namespace skylark::test {

// Whether `text` is six hexadecimal pairs joined by `separator`, its letters in upper case
// or in lower case as `upper` says.
bool IsMacText(const std::string& text, char separator, bool upper);

// The 6-byte, non-zero link addresses that `ip -o link` prints, in its (index) order, written
// as LocalMAC writes them ("02-00-5E-10-00-0A"). Empty when ip cannot be run.
std::vector<std::string> IpLinkHardwareAddresses();

}  // namespace skylark::test
