/*
 * Decides whether bytes can be shown as text, and gives them, counts and system errors a written
 * form. No function keeps state between calls. OneLine and Shown both ask LineEscape first, so
 * they agree on the characters that would break a line.
 */
#include "tools/common/Text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace tools {

bool IsPrintableUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t extra;
    // 0xc0 and 0xc1 could only start overlong forms, 0x80 to 0xbf only continue a character, and
    // anything from 0xf5 lies past U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf)
      extra = 1;
    else if (c >= 0xe0 && c <= 0xef)
      extra = 2;
    else if (c >= 0xf0 && c <= 0xf4)
      extra = 3;
    else
      return false;
    // Keeps s[i + k] below in range: a lone 0xc3 at the end has 1 byte left and needs 2.
    if (s.size() - i <= extra) return false;
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for 1, 2 or 3 more bytes. For c3
    // a9, 0xc3 gives 3, and (3 << 6) | 0x29 is U+00E9.
    std::uint32_t cp = c & (0x3f >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp < 0xa0))
      return false;
    i += extra + 1;
  }
  return true;
}

std::string Hex(std::string_view bytes, bool spaced) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index before the digits.
  for (unsigned char c : bytes) {
    if (spaced && !out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {

// The backslash escape of a character that would break a line, or null.
const char* LineEscape(char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    // Escaped as well, so that a real line feed and a typed backslash with an "n" stay distinct.
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (const char* e = LineEscape(c))
      out += e;
    else
      out += c;
  }
  return out;
}

std::string Shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Asked before the control range, so a line feed becomes \n and not \x0a.
    if (const char* e = LineEscape(c)) {
      out += e;
    } else if (u < 0x20 || u == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", u);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Counted(long long n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string Reason(int error) {
  // Only a capital followed by a non-capital is lowered, so a text that starts with an acronym,
  // such as "RPC struct is bad", keeps it.
  std::string text = std::strerror(error);
  // "No such file" reads as the start of a sentence; after a colon it is its continuation.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tools
