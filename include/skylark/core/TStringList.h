// An ordered list of strings that callers append to.
#pragma once

#include <vector>

#include <skylark/Export.h>
#include <skylark/core/String.h>

namespace skylark {

class SKYLARK_API TStringList {
 public:
  // Appends `text` and returns its index.
  int Add(const String& text);
  int Count() const { return static_cast<int>(FItems.size()); }
  // Entry `index`, 0 <= index < Count(); throws Exception naming the index otherwise.
  const String& operator[](int index) const;
  const String& Strings(int index) const { return (*this)[index]; }
  // The entries, for range-for and comparisons in callers.
  const std::vector<String>& Items() const { return FItems; }

 private:
  std::vector<String> FItems;
};

}  // namespace skylark
