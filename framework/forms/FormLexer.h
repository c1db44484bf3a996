// The tokens of a form text, each with the place where it starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include <skylark/core/String.h>

namespace skylark {

// Where a token starts: line and column from 1, columns counted in bytes.
struct TFormPlace {
  int Line = 1;
  int Column = 1;
};

enum class TFormTokenKind { Identifier, Integer, String, Symbol, End };

struct TFormToken {
  TFormTokenKind Kind = TFormTokenKind::End;
  // Identifier and Integer: the text as written (an Integer with its sign); String: the bytes
  // it stands for; Symbol: the one character (':', '=' or '+').
  String Text;
  std::int32_t Int = 0;  // an Integer's value
  TFormPlace At;
};

// The token as a message quotes it: the identifier or number, the string in form notation,
// the symbol in double quotes, or "the end of the text".
String Describe(const TFormToken& token);

// Splits a form text into tokens, in the notation of FormNotation.h. Blanks, tabs and line
// ends separate tokens and are not tokens. Throws Exception with line and column for a
// character that starts no token, an identifier over kMaxIdentLength, a string not closed on
// its line, a bad #nn, a number run into letters and one outside 32 bits.
class TFormLexer {
 public:
  // A UTF-8 byte-order mark before the text is no part of it: the first line starts after it.
  explicit TFormLexer(const String& text);
  TFormToken Next();

 private:
  char Peek(std::size_t ahead = 0) const;
  void Advance();
  // Moves to `end`, which lies on the current line.
  void AdvanceTo(std::size_t end);
  TFormPlace Here() const { return {FLine, FColumn}; }

  const String& FText;
  std::size_t FPos = 0;
  int FLine = 1;
  int FColumn = 1;
};

// The message prefix for a place: "Form line 3, column 7: ".
String FormPlaceText(TFormPlace at);
// Throws Exception with `what` after the place's prefix.
[[noreturn]] void FailAt(TFormPlace at, const String& what);

}  // namespace skylark
