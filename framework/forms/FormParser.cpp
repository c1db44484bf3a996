/*
 * Builds a tree of objects, properties and values from form text by recursive descent, looking one
 * token ahead. ParseForm checks the size, then Parse reads the root through ParseObject, which
 * calls itself for nested objects and ParseProperty for each stored value. They share FToken, the
 * next token not yet consumed, which moves on only through Take. Only syntax is judged here, and
 * the first error throws, so no partial tree is returned.
 */
#include "framework/forms/FormParser.h"

#include <strings.h>

#include <string>

#include <skylark/core/Exception.h>
#include <skylark/forms/FormFile.h>

namespace skylark {
namespace {

// The kind is tested first, so a quoted 'end' is a String and closes nothing.
bool IsKeyword(const TFormToken& t, const char* word) {
  return t.Kind == TFormTokenKind::Identifier && strcasecmp(t.Text.c_str(), word) == 0;
}
// "object" or "end" (IsFormKeyword), which open and close objects where a name or value stands.
bool IsReserved(const TFormToken& t) {
  return t.Kind == TFormTokenKind::Identifier && IsFormKeyword(t.Text);
}
bool IsSymbol(const TFormToken& t, char c) {
  return t.Kind == TFormTokenKind::Symbol && t.Text.size() == 1 && t.Text[0] == c;
}

class TFormParser {
 public:
  explicit TFormParser(const String& text) : FLexer(text) { FToken = FLexer.Next(); }

  TFormObject Parse() {
    if (!IsKeyword(FToken, "object"))
      FailAt(FToken.At, "expected \"object\", found " + Describe(FToken));
    TFormObject root = ParseObject(1);
    if (FToken.Kind != TFormTokenKind::End)
      FailAt(FToken.At, "text after the form's last \"end\": " + Describe(FToken));
    return root;
  }

 private:
  TFormToken Take() {
    // The following token is read at once, so a lexer error in it is thrown while the current one
    // is being taken, before the caller can use that one.
    TFormToken t = std::move(FToken);
    FToken = FLexer.Next();
    return t;
  }

  TFormToken TakeIdentifier(const char* what) {
    if (FToken.Kind != TFormTokenKind::Identifier || IsReserved(FToken))
      FailAt(FToken.At, String("expected ") + what + ", found " + Describe(FToken));
    return Take();
  }

  TFormToken TakeHeaderIdentifier(const char* what) {
    if (FToken.Kind != TFormTokenKind::Identifier)
      FailAt(FToken.At, String("expected ") + what + ", found " + Describe(FToken));
    return Take();
  }

  // At the `object` keyword.
  TFormObject ParseObject(int depth) {
    TFormObject object;
    object.At = FToken.At;
    // Checked before anything of the object is read, which also bounds the recursion: the root is
    // level 1, so an object at level 33 is refused.
    if (depth > kMaxFormDepth)
      FailAt(object.At, "objects nested deeper than " + std::to_string(kMaxFormDepth) + " levels");
    Take();
    // A component may be called "end" or "object": before ':' the header takes any name.
    TFormToken first = TakeHeaderIdentifier("a component name or class");
    // The token after the first name decides its role: "object Socket1: TFoo" gives a name and a
    // class, while "object TFoo" gives a class only, leaves Name empty and uses one place for
    // both.
    if (IsSymbol(FToken, ':')) {
      Take();
      TFormToken cls = TakeIdentifier("a class name");
      object.Name = first.Text;
      object.NameAt = first.At;
      object.ClassName = cls.Text;
      object.ClassAt = cls.At;
    } else {
      if (IsReserved(first))
        FailAt(first.At, "expected a component name or class, found " + first.Text);
      object.ClassName = first.Text;
      object.NameAt = object.ClassAt = first.At;
    }
    // Used in messages only; an unnamed object is called by its class.
    String label = object.Name.empty() ? object.ClassName : object.Name;
    for (;;) {
      // Both keywords are tested before a property is tried, so neither can be a property name.
      // Each call consumes its own "end", which returns control to the enclosing object's loop.
      if (IsKeyword(FToken, "end")) {
        Take();
        return object;
      }
      if (IsKeyword(FToken, "object")) {
        object.Children.push_back(ParseObject(depth + 1));
        continue;
      }
      if (FToken.Kind == TFormTokenKind::End)
        FailAt(FToken.At, "missing \"end\" of object " + label + " (line " +
                              std::to_string(object.At.Line) + ")");
      // Properties must come before nested objects: once a child has been read, a line such as Tag
      // = 1 is refused.
      if (!object.Children.empty())
        FailAt(FToken.At, "expected \"object\" or \"end\" after the objects inside " + label +
                              ", found " + Describe(FToken));
      object.Properties.push_back(ParseProperty());
    }
  }

  TFormProperty ParseProperty() {
    TFormToken name = TakeIdentifier("a property name, \"object\" or \"end\"");
    TFormProperty prop{name.Text, name.At, {}};
    if (!IsSymbol(FToken, '='))
      FailAt(FToken.At, "expected \"=\" after " + name.Text + ", found " + Describe(FToken));
    Take();
    prop.Value = ParseValue(name.Text);
    return prop;
  }

  TFormValue ParseValue(const String& property) {
    TFormValue value;
    value.At = FToken.At;
    switch (FToken.Kind) {
      case TFormTokenKind::Integer:
        value.Kind = TFormValue::Integer;
        // Int is copied before Take, which replaces FToken with the next token.
        value.Int = FToken.Int;
        value.Text = Take().Text;
        return value;
      case TFormTokenKind::String:
        value.Kind = TFormValue::String;
        value.Text = Take().Text;
        // Long strings may be split into parts joined by '+', across lines.
        while (IsSymbol(FToken, '+')) {
          // 'ab' + 'cd' becomes abcd, and value.At stays at the first part.
          Take();
          if (FToken.Kind != TFormTokenKind::String)
            FailAt(FToken.At, "expected a string after \"+\", found " + Describe(FToken));
          value.Text += Take().Text;
        }
        return value;
      case TFormTokenKind::Identifier:
        // With the value left out before "end", this reports the missing value instead of taking
        // the keyword as one.
        if (IsReserved(FToken)) break;
        value.Kind = TFormValue::Identifier;
        value.Text = Take().Text;
        return value;
      default:
        break;
    }
    FailAt(value.At, "expected a value for " + property + ", found " + Describe(FToken));
  }

  // The lexer keeps a reference to the text, so the text must outlive the parser.
  TFormLexer FLexer;
  TFormToken FToken;
};

}  // namespace

TFormObject ParseForm(const String& text) {
  // Tested before the first token is read; a text of exactly kMaxFormBytes passes, and a
  // byte-order mark counts towards the size.
  if (text.size() > kMaxFormBytes)
    throw Exception("Form text of " + std::to_string(text.size()) + " bytes is over the limit of " +
                    std::to_string(kMaxFormBytes) + " bytes");
  return TFormParser(text).Parse();
}

}  // namespace skylark
