/*
 * Appends strings and reads them back by index; the range check comes first, so a negative index
 * never reaches the unsigned cast.
 */
#include <skylark/core/TStringList.h>

#include <skylark/core/Exception.h>

namespace skylark {

int TStringList::Add(const String& text) {
  FItems.push_back(text);
  return Count() - 1;
}

const String& TStringList::operator[](int index) const {
  if (index < 0 || index >= Count())
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<std::size_t>(index)];
}

}  // namespace skylark
