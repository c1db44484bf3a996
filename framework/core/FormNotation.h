// The notation of values in form text: identifiers, decimal integers and strings ('quoted
// parts', #nn and #$hh bytes). One rule for the form lexer, the form writer and the property
// codecs, so that whatever is written reads back and whatever is refused is never written.
#pragma once

#include <cstddef>
#include <cstdint>

#include <skylark/core/String.h>
#include <skylark/core/TypeInfo.h>

namespace skylark {

class TDataModule;

// Text that breaks the notation: the byte offset of the offending token in the scanned text
// and what is wrong with it, a phrase without the place.
struct TNotationError {
  std::size_t At;
  String What;
};

// A value as a form writes it, before a property gives it a kind.
struct TFormLiteral {
  enum TKind { Integer, String, Identifier } Kind = Identifier;
  std::int32_t Int = 0;
  skylark::String Text;  // String: its bytes; Integer and Identifier: the text as written
};

bool IsIdentStart(char c);
bool IsIdentPart(char c);
bool IsDecimalDigit(char c);
// Blanks between tokens: space, tab and line ends.
bool IsFormBlank(char c);

// Each scan begins at `at`, where its kind of token starts, and gives the offset after it. A
// malformed token throws TNotationError.
// An identifier of at most kMaxIdentLength characters.
std::size_t ScanIdentifier(const String& text, std::size_t at);
// A decimal integer with an optional sign, not run into letters, within 32 bits.
std::size_t ScanInteger(const String& text, std::size_t at, std::int32_t& value);
// Quoted parts and #nn bytes with nothing between them; `bytes` receives what they stand for.
// A quoted part ends on its own line.
std::size_t ScanString(const String& text, std::size_t at, String& bytes);

// What a message puts where it cuts a long text short: "…" (U+2026, in UTF-8).
inline constexpr const char* kCutMark = "\u2026";

// An identifier or number as a message quotes it: at most kMessageQuoteLength characters,
// then "…".
String ShortToken(const String& text);

// The UTF-8 byte-order mark that some editors put at the start of a text file.
inline constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

// What a property of `kind` takes, for messages: "an integer", "a string in quotes".
const char* KindTakes(TTypeKind kind);

// The value of `literal` for `prop`, of the property's kind; a method name is resolved through
// `root`'s published methods for the property's handler type, and `rootLabel` names the root in
// the message when it has none of that name. Throws Exception saying what the property takes.
TPropValue LiteralValue(const TPropInfo& prop, const TFormLiteral& literal, const TDataModule* root,
                        const String& rootLabel);

}  // namespace skylark
