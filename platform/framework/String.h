// The framework's string: an 8-bit string with value semantics.
#pragma once

#include <string>

namespace skylark {

using String = std::string;

// The text without the characters of code 0..32 (blanks and control characters) at either end.
String Trim(const String& text);

}  // namespace skylark
