/*
 * Turns form text into tokens in one forward pass, one for each call of Next. Next skips blanks,
 * notes the place, picks the kind of token from its first character and lets a Scan function find
 * the end. Position and column move together, so the places in messages stay right.
 */
#include "framework/forms/FormLexer.h"

#include <string>

#include <skylark/core/Exception.h>
#include <skylark/core/TypeInfo.h>
#include "framework/core/FormNotation.h"

namespace skylark {

String FormPlaceText(TFormPlace at) {
  return "Form line " + std::to_string(at.Line) + ", column " + std::to_string(at.Column) + ": ";
}

void FailAt(TFormPlace at, const String& what) {
  throw Exception(FormPlaceText(at) + what);
}

String Describe(const TFormToken& token) {
  switch (token.Kind) {
    case TFormTokenKind::Identifier:
    case TFormTokenKind::Integer:
      return ShortToken(token.Text);
    case TFormTokenKind::String:
      return FormQuoteShort(token.Text);
    case TFormTokenKind::Symbol:
      return "\"" + token.Text + "\"";
    case TFormTokenKind::End:
      break;
  }
  return "the end of the text";
}

TFormLexer::TFormLexer(const String& text) : FText(text) {
  if (FText.starts_with(kUtf8Bom)) FPos = std::char_traits<char>::length(kUtf8Bom);
}

// Past the end this gives '\0', which a text may also hold as a byte, so Next compares FPos with
// the size to find the end.
char TFormLexer::Peek(std::size_t ahead) const {
  return FPos + ahead < FText.size() ? FText[FPos + ahead] : '\0';
}

void TFormLexer::Advance() {
  if (FText[FPos] == '\n') {
    ++FLine;
    FColumn = 1;
  } else {
    ++FColumn;
  }
  ++FPos;
}

void TFormLexer::AdvanceTo(std::size_t end) {
  FColumn += static_cast<int>(end - FPos);
  FPos = end;
}

TFormToken TFormLexer::Next() {
  while (FPos < FText.size() && IsFormBlank(Peek())) Advance();
  TFormToken token;
  token.At = Here();
  // The token still has its default kind End, and nothing moves, so further calls give End again.
  if (FPos >= FText.size()) return token;

  const char c = Peek();
  const std::size_t start = FPos;
  try {
    // No token spans a line end, so a token's end and a failure's place lie on this line.
    if (IsIdentStart(c)) {
      token.Kind = TFormTokenKind::Identifier;
      AdvanceTo(ScanIdentifier(FText, start));
      token.Text = FText.substr(start, FPos - start);
    } else if (IsDecimalDigit(c) || ((c == '-' || c == '+') && IsDecimalDigit(Peek(1)))) {
      // A sign joins a number only with a digit right after it: -5 is one token, a lone + is a
      // Symbol.
      token.Kind = TFormTokenKind::Integer;
      AdvanceTo(ScanInteger(FText, start, token.Int));
      token.Text = FText.substr(start, FPos - start);
    } else if (c == '\'' || c == '#') {
      token.Kind = TFormTokenKind::String;
      AdvanceTo(ScanString(FText, start, token.Text));
    } else if (c == ':' || c == '=' || c == '+') {
      token.Kind = TFormTokenKind::Symbol;
      token.Text = c;
      Advance();
    } else {
      FailAt(token.At, "unexpected character " + FormQuote(String(1, c)));
    }
  } catch (const TNotationError& e) {
    // The scan threw before AdvanceTo ran, so the place is worked out from e.At: a token at column
    // 9 with the error 4 bytes in gives column 13.
    FailAt({token.At.Line, token.At.Column + static_cast<int>(e.At - start)}, e.What);
  }
  return token;
}

}  // namespace skylark
