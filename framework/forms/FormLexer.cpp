#include "framework/forms/FormLexer.h"

#include <cctype>
#include <string>

#include <skylark/core/Exception.h>
#include "framework/forms/FormText.h"

namespace skylark {
namespace {

bool IsIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsIdentPart(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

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
      return token.Text.size() > 40 ? token.Text.substr(0, 40) + "..." : token.Text;
    case TFormTokenKind::String:
      return FormQuoteShort(token.Text);
    case TFormTokenKind::Symbol:
      return "\"" + token.Text + "\"";
    case TFormTokenKind::End:
      break;
  }
  return "the end of the text";
}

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

TFormToken TFormLexer::Next() {
  while (FPos < FText.size() &&
         (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n'))
    Advance();
  TFormToken token;
  token.At = Here();
  if (FPos >= FText.size()) return token;

  char c = Peek();
  if (IsIdentStart(c)) {
    token.Kind = TFormTokenKind::Identifier;
    while (FPos < FText.size() && IsIdentPart(Peek())) token.Text += Peek(), Advance();
    if (token.Text.size() > kMaxIdentLength)
      FailAt(token.At, "identifier of " + std::to_string(token.Text.size()) +
                           " characters is longer than " + std::to_string(kMaxIdentLength) + ": " +
                           token.Text.substr(0, 40) + "...");
    return token;
  }
  if (IsDigit(c) || ((c == '-' || c == '+') && IsDigit(Peek(1)))) {
    token.Kind = TFormTokenKind::Integer;
    token.Text += c;
    Advance();
    while (FPos < FText.size() && IsDigit(Peek())) token.Text += Peek(), Advance();
    if (FPos < FText.size() && IsIdentPart(Peek())) {
      String run = token.Text;
      while (FPos < FText.size() && IsIdentPart(Peek()) && run.size() <= 40)
        run += Peek(), Advance();
      FailAt(token.At, "\"" + run + "\" is not a number");
    }
    return token;
  }
  if (c == '\'' || c == '#') return ReadString();
  if (c == ':' || c == '=' || c == '+') {
    token.Kind = TFormTokenKind::Symbol;
    token.Text = c;
    Advance();
    return token;
  }
  FailAt(token.At, "unexpected character " + FormQuote(String(1, c)));
}

// A string is a run of quoted parts and #nn bytes with nothing between them.
TFormToken TFormLexer::ReadString() {
  TFormToken token;
  token.Kind = TFormTokenKind::String;
  token.At = Here();
  for (;;) {
    if (Peek() == '\'' && FPos < FText.size()) {
      TFormPlace start = Here();
      Advance();
      for (;;) {
        if (FPos >= FText.size() || Peek() == '\n' || Peek() == '\r')
          FailAt(start, "unterminated string " + FormQuoteShort(token.Text));
        if (Peek() == '\'') {
          Advance();
          if (Peek() != '\'' || FPos >= FText.size()) break;
        }
        token.Text += Peek();
        Advance();
      }
    } else if (Peek() == '#' && FPos < FText.size()) {
      TFormPlace start = Here();
      Advance();
      bool hex = Peek() == '$' && FPos < FText.size();
      if (hex) Advance();
      String digits;
      while (FPos < FText.size() &&
             (hex ? std::isxdigit(static_cast<unsigned char>(Peek())) != 0 : IsDigit(Peek())) &&
             digits.size() <= 8)
        digits += Peek(), Advance();
      unsigned long code = digits.empty() ? 256 : std::stoul(digits, nullptr, hex ? 16 : 10);
      if (code > 255)
        FailAt(start,
               "#" + String(hex ? "$" : "") + digits + " is not a character code (0 to 255)");
      token.Text += static_cast<char>(code);
    } else {
      return token;
    }
  }
}

}  // namespace skylark
