/*
 * Scans the tokens of form text and fits a scanned literal to a property's kind. Each scan takes
 * the whole text and an offset and returns the offset after its token, so a reader moves on by
 * passing that result along. The scans do not check which kind of token starts there: the caller
 * looks at the first character and picks the scan. A malformed token throws TNotationError with
 * its offset, while LiteralValue, which has a property but no place in the text, throws Exception.
 */
#include "framework/core/FormNotation.h"

#include <strings.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <string>

#include <skylark/core/Exception.h>
#include <skylark/core/TDataModule.h>

namespace skylark {

bool IsIdentStart(char c) {
  // The cast is needed because isalpha is undefined for a negative value, which a byte above 127
  // has where char is signed.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsIdentPart(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsFormBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsValidIdent(const String& name) {
  // The test for an empty name comes first, so that name[0] exists.
  if (name.empty() || name.size() > kMaxIdentLength || !IsIdentStart(name[0])) return false;
  for (char c : name)
    if (!IsIdentPart(c)) return false;
  return true;
}

bool IsFormKeyword(const String& name) {
  return strcasecmp(name.c_str(), "object") == 0 || strcasecmp(name.c_str(), "end") == 0;
}

String ShortToken(const String& text) {
  return text.size() > kMessageQuoteLength ? text.substr(0, kMessageQuoteLength) + kCutMark : text;
}

std::size_t ScanIdentifier(const String& text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && IsIdentPart(text[end])) ++end;
  // The run is measured to its end before it is judged, so an overlong name is refused whole, with
  // its full length in the message, and never split in two.
  if (end - at > kMaxIdentLength)
    throw TNotationError{at, "identifier of " + std::to_string(end - at) +
                                 " characters is longer than " + std::to_string(kMaxIdentLength) +
                                 ": " + ShortToken(text.substr(at, end - at))};
  return end;
}

std::size_t ScanInteger(const String& text, std::size_t at, std::int32_t& value) {
  std::size_t end = at + 1;  // the sign or the first digit
  while (end < text.size() && IsDecimalDigit(text[end])) ++end;
  // 12ab is refused as one token instead of being read as 12 followed by an identifier.
  if (end < text.size() && IsIdentPart(text[end])) {
    std::size_t run = end;
    while (run < text.size() && IsIdentPart(text[run])) ++run;
    throw TNotationError{at, "\"" + ShortToken(text.substr(at, run - at)) + "\" is not a number"};
  }
  // from_chars takes a leading minus but no plus, so a plus is stepped over.
  const char* first = text.data() + at + (text[at] == '+' ? 1 : 0);
  const char* last = text.data() + end;
  std::int64_t n = 0;
  auto [stop, error] = std::from_chars(first, last, n);
  // Parsing in 64 bits lets 2147483648 be read and then fail the range test; a number too long
  // even for 64 bits comes back as an error.
  if (error != std::errc() || stop != last || n < std::numeric_limits<std::int32_t>::min() ||
      n > std::numeric_limits<std::int32_t>::max())
    throw TNotationError{
        at, ShortToken(text.substr(at, end - at)) + " is outside the 32-bit integer range"};
  value = static_cast<std::int32_t>(n);
  return end;
}

std::size_t ScanString(const String& text, std::size_t at, String& bytes) {
  bytes.clear();
  std::size_t pos = at;
  auto peek = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  // Each turn takes one quoted part or one # byte, so 'a'#10'b' gives three bytes. The first
  // character that starts neither ends the string.
  for (;;) {
    if (pos < text.size() && text[pos] == '\'') {
      const std::size_t start = pos++;
      for (;;) {
        // The error points at the opening quote, not at the line end where the scan stopped.
        if (pos >= text.size() || text[pos] == '\n' || text[pos] == '\r')
          throw TNotationError{start, "unterminated string " + FormQuoteShort(bytes)};
        if (text[pos] == '\'') {
          ++pos;
          if (peek(pos) != '\'' || pos >= text.size()) break;  // '' inside is one quote
        }
        bytes += text[pos++];
      }
    } else if (pos < text.size() && text[pos] == '#') {
      const std::size_t start = pos++;
      const bool hex = pos < text.size() && text[pos] == '$';
      if (hex) ++pos;
      // Every digit belongs to the code, leading zeros too (#0000000046 is '.'); the value
      // stops growing once it is past 255, so no count of digits can overflow it.
      const std::size_t first = pos;
      unsigned code = 0;
      // The digits are taken greedily: #$41B is the single code 1051, which is refused, and not
      // the byte #$41 followed by a B.
      while (pos < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[pos])) != 0
                                       : IsDecimalDigit(text[pos]))) {
        const char d = text[pos++];
        const unsigned digit = IsDecimalDigit(d)
                                   ? static_cast<unsigned>(d - '0')
                                   : static_cast<unsigned>(std::tolower(d) - 'a' + 10);
        if (code <= 255) code = code * (hex ? 16 : 10) + digit;
      }
      if (pos == first || code > 255)
        throw TNotationError{start, ShortToken(text.substr(start, pos - start)) +
                                        " is not a character code (0 to 255)"};
      bytes += static_cast<char>(code);
    } else {
      return pos;
    }
  }
}

namespace {

String LiteralText(const TFormLiteral& literal) {
  return literal.Kind == TFormLiteral::String ? FormQuoteShort(literal.Text)
                                              : ShortToken(literal.Text);
}

[[noreturn]] void Refuse(const TPropInfo& prop, const TFormLiteral& literal) {
  throw Exception(prop.Name + " takes " + KindTakes(prop.Kind) + ", not " + LiteralText(literal));
}

}  // namespace

TPropValue LiteralValue(const TPropInfo& prop, const TFormLiteral& literal, const TDataModule* root,
                        const String& rootLabel) {
  switch (prop.Kind) {
    case TTypeKind::tkInteger:
      if (literal.Kind != TFormLiteral::Integer) Refuse(prop, literal);
      return literal.Int;
    case TTypeKind::tkBoolean:
      if (literal.Kind == TFormLiteral::Identifier && strcasecmp(literal.Text.c_str(), "True") == 0)
        return true;
      if (literal.Kind == TFormLiteral::Identifier &&
          strcasecmp(literal.Text.c_str(), "False") == 0)
        return false;
      // Refuse does not return, so control cannot fall into the next case.
      Refuse(prop, literal);
    case TTypeKind::tkString:
      if (literal.Kind != TFormLiteral::String) Refuse(prop, literal);
      return literal.Text;
    case TTypeKind::tkMethod: {
      if (literal.Kind != TFormLiteral::Identifier || IsFormKeyword(literal.Text))
        Refuse(prop, literal);
      std::optional<TMethod> method;
      if (root != nullptr) method = root->MethodFor(literal.Text, prop);
      // No root, an unknown name and an empty method all end in this one message.
      if (!method || !*method)
        throw Exception(rootLabel + " has no published method " + literal.Text);
      return *method;
    }
  }
  throw Exception(prop.Name + " has a type that forms cannot hold");
}

}  // namespace skylark
