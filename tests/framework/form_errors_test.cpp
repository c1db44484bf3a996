// Malformed forms: each raises Exception naming the place and the offending text, and leaves
// nothing built behind.
#include <skylark/forms/FormFile.h>

#include <gtest/gtest.h>

#include <skylark/core/Exception.h>
#include "tests/framework/FormProbe.h"
#include "tests/framework/RefusedForms.h"

namespace skylark {
namespace {

using test::RefusedForm;
using test::TFormProbe;
using test::TProbeModule;

String Nested(int depth) {
  String text;
  // The first level is the module, so it counts towards the depth. The others give a class and no
  // name, which keeps duplicate names out of the chain.
  for (int i = 0; i < depth; ++i)
    text += i == 0 ? "object M: TDataModule\n" : "object TFormProbe\n";
  // As many "end" lines as objects, so that the nesting is the only thing to refuse and no missing
  // "end" can be reported instead.
  for (int i = 0; i < depth; ++i) text += "end\n";
  return text;
}

String In(const String& body) {
  return "object M: TDataModule\n  object P: TFormProbe\n" + body + "  end\nend\n";
}

// Each row holds the test's description, the form's text and the whole message. Lines and columns
// count from 1, so adding a space or a line to a text moves the numbers in its message. Long
// quotes stop after 60 characters of form notation: for the escape row, #27'[2J takes 7, the 52
// x's and the closing quote the other 53. In "over the limit", the 26 bytes beyond kMaxFormBytes
// are the 22 of the object line and the 4 of "end" with their newlines.
const RefusedForm kBadForms[] = {
    {"empty", "", "Form line 1, column 1: expected \"object\", found the end of the text"},
    {"bad token", In("    Count = %\n"), "Form line 3, column 13: unexpected character '%'"},
    {"control character", In("    \x1b[31m\n"), "Form line 3, column 5: unexpected character #27"},
    {"unterminated string", In("    Caption = 'abc\n"),
     "Form line 3, column 15: unterminated string 'abc'"},
    {"unterminated at the end", "object M: TDataModule\n  Tag = 'x''",
     "Form line 2, column 9: unterminated string 'x'''"},
    {"bad character code", In("    Caption = 'a'#300\n"),
     "Form line 3, column 18: #300 is not a character code (0 to 255)"},
    {"empty character code", In("    Caption = #\n"),
     "Form line 3, column 15: # is not a character code (0 to 255)"},
    {"long character code", In("    Caption = #00000000256\n"),
     "Form line 3, column 15: #00000000256 is not a character code (0 to 255)"},
    // Past 255 only after the digits of 255 itself.
    {"character code of 255 and a digit", In("    Caption = #2550\n"),
     "Form line 3, column 15: #2550 is not a character code (0 to 255)"},
    {"character code of 255 and two digits", In("    Caption = 'a'#25599\n"),
     "Form line 3, column 18: #25599 is not a character code (0 to 255)"},
    {"hexadecimal code of $FF and a digit", In("    Caption = #$FF0\n"),
     "Form line 3, column 15: #$FF0 is not a character code (0 to 255)"},
    // Messages quote in form notation, at about 60 characters.
    {"control bytes in a refused name",
     In("    Name = " +
        [] {
          // A thousand codes make a name of 1000 bytes, written in 4000 characters, so both the
          // refusal and the shortening of the quote come into play.
          String s;
          for (int i = 0; i < 1000; ++i) s += "#255";
          return s;
        }() +
        "\n"),
     "Form line 3, column 12: Name " +
         [] {
           // Fifteen codes of four characters fill the 60 that are quoted, so the cut falls
           // between two codes.
           String s;
           for (int i = 0; i < 15; ++i) s += "#255";
           return s;
         }() +
         "\u2026 refused: takes an identifier of at most 255 characters, a letter or '_' and "
         "then letters, digits or '_'"},
    {"a terminal escape for an integer", In("    Count = '\x1b[2J" + String(100, 'x') + "'\n"),
     "Form line 3, column 13: Count takes an integer, not #27'[2J" + String(52, 'x') + "'\u2026"},
    {"number run into letters", In("    Count = 12ab\n"),
     "Form line 3, column 13: \"12ab\" is not a number"},
    {"missing end", "object M: TDataModule\n  object P: TFormProbe\n  end\n",
     "Form line 4, column 1: missing \"end\" of object M (line 1)"},
    {"missing equals", In("    Count 5\n"),
     "Form line 3, column 11: expected \"=\" after Count, found 5"},
    {"missing value", In("    Count =\n"),
     "Form line 4, column 3: expected a value for Count, found end"},
    {"missing class", "object M:\nend\n",
     "Form line 2, column 1: expected a class name, found end"},
    {"keyword as class", "object\nend\n",
     "Form line 2, column 1: expected a component name or class, found end"},
    {"text after the form", "object M: TDataModule\nend\nend\n",
     "Form line 3, column 1: text after the form's last \"end\": end"},
    {"property after an object",
     "object M: TDataModule\n  object P: TFormProbe\n  end\n  Tag = 1\nend\n",
     "Form line 4, column 3: expected \"object\" or \"end\" after the objects inside M, found Tag"},
    {"string join without string", In("    Caption = 'a' + 5\n"),
     "Form line 3, column 21: expected a string after \"+\", found 5"},
    {"unknown class", "object M: TDataModule\n  object P: TNoSuch\n  end\nend\n",
     "Form line 2, column 13: class TNoSuch not found"},
    {"not a component", "object M: TDataModule\n  object P: TNotAComponent\n  end\nend\n",
     "Form line 2, column 13: class TNotAComponent is not a component"},
    {"not creatable", "object M: TDataModule\n  object P: TAbstractProbe\n  end\nend\n",
     "Form line 2, column 13: class TAbstractProbe cannot be created by name"},
    {"wrong root class", "object M: TFormProbe\nend\n",
     "Form line 1, column 11: the form's root class TFormProbe does not fit Before, a TDataModule"},
    {"unknown property", In("    Colour = 1\n"),
     "Form line 3, column 5: TFormProbe has no property Colour"},
    {"string for an integer", In("    Count = '7'\n"),
     "Form line 3, column 13: Count takes an integer, not '7'"},
    {"integer for a Boolean", In("    Enabled = 1\n"),
     "Form line 3, column 15: Enabled takes True or False, not 1"},
    {"identifier for a Boolean", In("    Enabled = Yes\n"),
     "Form line 3, column 15: Enabled takes True or False, not Yes"},
    {"identifier for a string", In("    Caption = abc\n"),
     "Form line 3, column 15: Caption takes a string in quotes, not abc"},
    {"string for a method", In("    OnNotify = 'Changed'\n"),
     "Form line 3, column 16: OnNotify takes the name of a method, not 'Changed'"},
    {"integer above 32 bits", In("    Count = 2147483648\n"),
     "Form line 3, column 13: 2147483648 is outside the 32-bit integer range"},
    {"integer below 32 bits", In("    Count = -2147483649\n"),
     "Form line 3, column 13: -2147483649 is outside the 32-bit integer range"},
    {"integer far outside", In("    Count = " + String(80, '7') + "\n"),
     "Form line 3, column 13: " + String(60, '7') + "\u2026 is outside the 32-bit integer range"},
    {"unknown method", In("    OnNotify = Nothing\n"),
     "Form line 3, column 16: M has no published method Nothing"},
    {"method of another handler type", In("    OnNotify = Other\n"),
     "Form line 3, column 16: method Other is published for skylark::test::TProbeEvent<2>, but "
     "OnNotify takes skylark::test::TProbeEvent<1>"},
    {"duplicate name",
     "object M: TDataModule\n  object P: TFormProbe\n  end\n  object p: TFormProbe\n  end\nend\n",
     "Form line 4, column 10: a component named p already exists in M"},
    {"duplicate nested name",
     "object M: TDataModule\n object P: TFormProbe\n  object A: TFormProbe\n  end\n  object A: "
     "TFormProbe\n  end\n end\nend\n",
     "Form line 5, column 10: a component named A already exists in P"},
    {"too deep", Nested(33), "Form line 33, column 1: objects nested deeper than 32 levels"},
    {"long identifier", "object " + String(300, 'x') + ": TDataModule\nend\n",
     "Form line 1, column 8: identifier of 300 characters is longer than 255: " + String(60, 'x') +
         "\u2026"},
    {"over the limit", "object M: TDataModule\n" + String(kMaxFormBytes, ' ') + "end\n",
     "Form text of " + std::to_string(kMaxFormBytes + 26) + " bytes is over the limit of " +
         std::to_string(kMaxFormBytes) + " bytes"},
    // Checked only once building began: what was built is destroyed.
    {"writer that throws",
     "object M: TDataModule\n  object A: TFormProbe\n    object B: TFormProbe\n    end\n  end\n"
     "  object C: TFormProbe\n    Fragile = 13\n  end\nend\n",
     "Form line 7, column 15: Fragile refuses 13"},
};

// A suite name of its own ties the tests below to this table alone. The base registers the probe
// classes before each test, since the forms name them as text.
class MalformedForm : public test::RefusedForms {};

// Each row is read twice: into a root that the caller owns, where the message and the state of the
// root are checked, and then through LoadForm, which is given no root.
TEST_P(MalformedForm, RaisesItsMessageAndLeavesNothingBuilt) {
  const RefusedForm& bad = GetParam();
  // The counters are static and keep growing from test to test, so only their differences from
  // here on mean anything.
  int created = TFormProbe::Created, destroyed = TFormProbe::Destroyed;
  TProbeModule root;
  // A name that differs from the forms' M shows whether a refused read renamed the root. The row
  // "wrong root class" also expects it in its message.
  root.SetName("Before");
  try {
    ReadForm(bad.Text, root);
    // Reached only if the read succeeded. FAIL leaves the test at once, so the checks below run
    // only after a refusal.
    FAIL() << "read";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), bad.Message);
  }
  // The root outlives the try block, so a component left in it would still be owned here and show
  // up in this count.
  EXPECT_EQ(root.ComponentCount(), 0);
  EXPECT_EQ(root.Name(), "Before");
  // Equal differences, not zero ones: a form may be refused after building began. In "writer that
  // throws", C has to exist before its Fragile can be set to 13, and it must be gone again by now.
  EXPECT_EQ(TFormProbe::Created - created, TFormProbe::Destroyed - destroyed);
  // Only the exception's type is checked, as a message may name the root Before, which this call
  // knows nothing of.
  EXPECT_THROW(LoadForm(bad.Text), Exception);
  // Still measured from the counts taken at the top, so it covers both reads.
  EXPECT_EQ(TFormProbe::Created - created, TFormProbe::Destroyed - destroyed);
}

// Makes one test per row, named by its description: "bad token" becomes bad_token. Descriptions
// must stay distinct after that replacement, because GoogleTest refuses duplicate test names.
INSTANTIATE_TEST_SUITE_P(Forms, MalformedForm, testing::ValuesIn(kBadForms),
                         &test::RefusedFormName);

}  // namespace
}  // namespace skylark
