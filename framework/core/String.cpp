/*
 * Narrows two indexes towards each other, so text of nothing but blanks comes out empty.
 */
#include <skylark/core/String.h>

namespace skylark {

String Trim(const String& text) {
  // Without the cast, bytes from 128 up would be negative where char is signed and would count as
  // blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

}  // namespace skylark
