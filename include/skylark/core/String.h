// The framework's string: an 8-bit string with value semantics.
#pragma once

#include <strings.h>

#include <string>

#include <skylark/Export.h>

namespace skylark {

using String = std::string;

// The text without the characters of code 0..32 (blanks and control characters) at either end.
SKYLARK_API String Trim(const String& text);

// Orders strings without regard to case (ASCII letters), as names of components, properties
// and methods compare.
struct TextLess {
  bool operator()(const String& a, const String& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

}  // namespace skylark
