// The syntax of a form text: objects with their stored values and the objects inside them,
// before any class or property is looked up.
#pragma once

#include <vector>

#include <skylark/core/String.h>
#include "framework/core/FormNotation.h"
#include "framework/forms/FormLexer.h"

namespace skylark {

struct TFormValue : TFormLiteral {
  TFormPlace At;
};

struct TFormProperty {
  String Name;
  TFormPlace At;
  TFormValue Value;
};

struct TFormObject {
  String Name;  // empty for `object TClass`
  String ClassName;
  TFormPlace At, NameAt, ClassAt;
  std::vector<TFormProperty> Properties;  // in stored order
  std::vector<TFormObject> Children;
};

// Parses a whole form: one root object, then nothing but blanks. Throws Exception with line,
// column and offending text for a text over kMaxFormBytes, a syntax error, an integer outside
// 32 bits, a missing `end` and objects nested deeper than kMaxFormDepth.
TFormObject ParseForm(const String& text);

}  // namespace skylark
