/*
 * Quotes bytes in one pass, opening or closing a quote where printability changes; the short
 * variant cuts the bytes before quoting, so the cut never splits an escape.
 */
#include "framework/forms/FormText.h"

#include <string>

namespace skylark {

String FormQuote(const String& bytes) {
  String out;
  bool quoted = false;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    bool printable = c >= 32 && c <= 126;
    // The bytes a, 13, b give 'a'#13'b': two changes around the 13, and a last quote after the
    // loop.
    if (printable != quoted) {
      if (quoted) out += '\'';
      quoted = printable;
      if (quoted) out += '\'';
    }
    if (!printable) {
      out += '#';
      out += std::to_string(c);
    } else {
      out += ch;
      if (ch == '\'') out += '\'';
    }
  }
  if (quoted) out += '\'';
  return out.empty() ? String("''") : out;
}

String FormQuoteShort(const String& bytes, std::size_t limit) {
  if (bytes.size() <= limit) return FormQuote(bytes);
  return FormQuote(bytes.substr(0, limit)) + "...";
}

}  // namespace skylark
