// The tokens of a form text, each with the place where it starts.
#pragma once

#include <cstddef>

#include <skylark/core/String.h>

namespace skylark {

// Where a token starts: line and column from 1, columns counted in bytes.
struct TFormPlace {
  int Line = 1;
  int Column = 1;
};

// Names longer than this are refused, so that no message quotes a name of any length.
constexpr std::size_t kMaxIdentLength = 255;

enum class TFormTokenKind { Identifier, Integer, String, Symbol, End };

struct TFormToken {
  TFormTokenKind Kind = TFormTokenKind::End;
  // Identifier and Integer: the text as written (an Integer with its sign); String: the bytes
  // it stands for; Symbol: the one character (':', '=' or '+').
  String Text;
  TFormPlace At;
};

// The token as a message quotes it: the identifier or number, the string in form notation,
// the symbol in double quotes, or "the end of the text".
String Describe(const TFormToken& token);

// Splits a form text into tokens. Blanks, tabs and line ends separate tokens and are not
// tokens. Throws Exception with line and column for a character that starts no token, a
// string not closed on its line, a bad #nn and a number run into letters.
class TFormLexer {
 public:
  explicit TFormLexer(const String& text) : FText(text) {}
  TFormToken Next();

 private:
  char Peek(std::size_t ahead = 0) const;
  void Advance();
  TFormPlace Here() const { return {FLine, FColumn}; }
  TFormToken ReadString();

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
