// Property descriptions: the codec of each kind, what Parse reads and refuses, what Set tells,
// what a form stores, the one identifier rule, and handlers that hosts make.
#include <skylark/core/TypeInfo.h>

#include <gtest/gtest.h>

#include <limits>

#include <skylark/core/Exception.h>
#include <skylark/forms/FormFile.h>
#include "tests/framework/FormProbe.h"

namespace skylark {
namespace {

using test::TFormProbe;
using test::TNotify;
using test::TProbeModule;

// The tests work on single property descriptions of the probe class, mostly without a whole form.
// Handlers need a root to turn a method into its name and back, so the fixture holds one, named
// Main because that name appears in error messages.
class Descriptions : public testing::Test {
 protected:
  void SetUp() override {
    test::RegisterProbeClasses();
    Root.SetName("Main");
  }
  // The lookup's result is dereferenced unchecked, so `name` must be a property of TFormProbe.
  static const TPropInfo& Prop(const char* name) {
    return *GetPropInfo(TFormProbe::StaticClassType(), name);
  }
  // Each call binds anew, yet the results compare equal, since they have the same method and the
  // same object. That lets a table hold one and compare it with what Parse or Set returns.
  TMethod Changed() { return TNotify::Bind<&TProbeModule::Changed>(&Root).AsMethod(); }

  TProbeModule Root;
};

// All 256 byte values, NUL included. The counter is an int because a char type of 8 bits could not
// reach the end of the loop.
String AllBytes() {
  String bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  return bytes;
}

// Text and Parse must undo each other for every value listed. Quotes inside a string are doubled,
// so a caption of two quotes becomes six: four for the content and two around it. A handler that
// is not set has the empty text.
TEST_F(Descriptions, EveryKindRoundTripsThroughItsCodecInPlainAscii) {
  struct Case {
    const char* Prop;
    TPropValue Value;
    const char* Text;  // null: only the round trip is checked
  } cases[] = {
      {"Count", std::numeric_limits<std::int32_t>::min(), "-2147483648"},
      {"Count", std::int32_t{-1}, "-1"},
      {"Count", std::int32_t{0}, "0"},
      {"Count", std::numeric_limits<std::int32_t>::max(), "2147483647"},
      {"Enabled", true, "True"},
      {"Enabled", false, "False"},
      {"Caption", String(), "''"},
      {"Caption", String("it's"), "'it''s'"},
      {"Caption", String("''"), "''''''"},
      {"Caption", String("a\r\nb"), "'a'#13#10'b'"},
      {"Caption", String("\0", 1), "#0"},
      {"Caption", String("\x7f\xff"), "#127#255"},
      {"Caption", String(" blank "), "' blank '"},
      {"Caption", AllBytes(), nullptr},
      {"OnNotify", Changed(), "Changed"},
      {"OnNotify", TMethod{}, ""},
  };
  for (const Case& c : cases) {
    const TPropInfo& prop = Prop(c.Prop);
    const String text = prop.Text(c.Value, &Root);
    if (c.Text != nullptr) {
      EXPECT_EQ(text, c.Text) << c.Prop;
    }
    // Stricter than for a whole form: a value's text may not hold even a line break, so CR LF has
    // to appear as #13#10.
    for (char ch : text) ASSERT_TRUE(ch >= 32 && ch <= 126) << "not plain ASCII: " << text;
    EXPECT_EQ(prop.Parse(text, &Root), c.Value) << c.Prop << " " << text;
  }
}

// The limit of 60 includes the quotes: 58 characters and two quotes just fit, while with 59 the
// quoted run is closed after 58 and the ellipsis added. After 57 characters the text is 59 long
// and a #10 needs three more, so it is cut there and not inside the code.
TEST(MessageQuotes, ATextIsCutAtAbout60CharactersOfWholePiecesWithAnEllipsis) {
  const String cut = "\u2026";
  const struct {
    String Bytes, Quoted;
  } cases[] = {
      {String(58, 'x'), "'" + String(58, 'x') + "'"},
      {String(59, 'x'), "'" + String(58, 'x') + "'" + cut},
      {String(1000, '\xff'),
       [] {
         // Each #255 takes four characters, so 15 of them fill the 60 exactly.
         String s;
         for (int i = 0; i < 15; ++i) s += "#255";
         return s;
       }() +
           cut},
      // No #nn is split and a quoted run is closed before the cut.
      {"\x1b[2J" + String(100, 'x'), "#27'[2J" + String(52, 'x') + "'" + cut},
      {String(57, 'y') + "\n\n", "'" + String(57, 'y') + "'" + cut},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormQuoteShort(c.Bytes), c.Quoted);
    // The ellipsis comes on top of the limit and is counted in bytes, of which it has more than
    // one in UTF-8; hence cut.size() and not 1.
    EXPECT_LE(FormQuoteShort(c.Bytes).size(), kMessageQuoteLength + cut.size());
  }
  // A plain identifier is shown as it is. A text with a control character is quoted with codes, so
  // that a terminal showing the message does not act on it.
  EXPECT_EQ(ShownText("Socket1"), "Socket1");
  EXPECT_EQ(ShownText("S\x1b[2J"), "'S'#27'[2J'");
}

// Parse takes the reader's looser notations, such as blanks around a value, a sign, any case of
// letters and joined strings. It raises an exception for the rest, with a message that starts from
// the property where the value's form is wrong.
TEST_F(Descriptions, ParseReadsWhatTheReaderReadsAndNamesWhatItRefuses) {
  struct Case {
    const char* Prop;
    String Text;
    std::optional<TPropValue> Value;  // none: refused with Message
    String Message;
  };
  // Blank text means no handler for OnNotify but is an error for Count. A text that starts like a
  // number and goes wrong, such as 12ab, gets another message than one that is no number at all,
  // such as seven. The hint for a string quotes the whole refused text, which is why 'a' + comes
  // back with its quotes doubled.
  const Case cases[] = {
      {"Count", " +5\t", std::int32_t{5}, ""},
      {"Enabled", "TRUE", true, ""},
      {"Caption", "'a'#9#$41 +\n 'b'", String("a\tAb"), ""},
      {"OnNotify", "changed", Changed(), ""},
      {"OnNotify", " ", TMethod{}, ""},
      {"Count", "seven", {}, "Count takes an integer, not seven"},
      {"Count", "1 2", {}, "Count takes an integer, not 1 2"},
      {"Count", "", {}, "Count takes an integer, not an empty text"},
      {"Count", "'7'", {}, "Count takes an integer, not '7'"},
      {"Count", "12ab", {}, "Count: \"12ab\" is not a number"},
      {"Count", "2147483648", {}, "Count: 2147483648 is outside the 32-bit integer range"},
      {"Enabled", "1", {}, "Enabled takes True or False, not 1"},
      {"Caption", "abc", {}, "Caption takes a string in quotes, not abc (write 'abc')"},
      {"Caption",
       "10.0.0.1",
       {},
       "Caption takes a string in quotes, not 10.0.0.1 (write '10.0.0.1')"},
      {"Caption", "'abc", {}, "Caption: unterminated string 'abc'"},
      {"Caption", "'a' +", {}, "Caption takes a string in quotes, not 'a' + (write '''a'' +')"},
      {"Caption", "#300", {}, "Caption: #300 is not a character code (0 to 255)"},
      {"OnNotify", "Nothing", {}, "Main has no published method Nothing"},
      {"OnNotify", "end", {}, "OnNotify takes the name of a method, not end"},
      {"OnNotify",
       "Other",
       {},
       "method Other is published for skylark::test::TProbeEvent<2>, but OnNotify takes "
       "skylark::test::TProbeEvent<1>"},
  };
  for (const Case& c : cases) {
    const TPropInfo& prop = Prop(c.Prop);
    // Cases with a value end here; those below must raise an exception, and its whole message is
    // compared.
    if (c.Value) {
      EXPECT_EQ(prop.Parse(c.Text, &Root), *c.Value) << c.Text;
      continue;
    }
    try {
      prop.Parse(c.Text, &Root);
      // Records the failure without leaving the test, unlike FAIL, so the remaining cases still
      // run.
      ADD_FAILURE() << "read " << c.Text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

// A refusal is an ordinary result: Taken is false, Kept holds what the property has afterwards,
// and Reason gives the value and the rule. For Size -1 that is the new probe's 10. Exceptions are
// left for a value of the wrong type and for writers that raise one themselves.
TEST_F(Descriptions, SetTellsWhetherTheWriterTookTheValueWhatItKeptAndWhy) {
  struct Case {
    const char* Prop;
    TPropValue Value;
    bool Taken;
    TPropValue Kept;
    String Reason;
  };
  const Case cases[] = {
      {"Size", std::int32_t{3}, true, std::int32_t{3}, ""},
      {"Size", std::int32_t{0}, true, std::int32_t{0}, ""},
      {"Size", std::int32_t{-1}, false, std::int32_t{10}, "Size -1 refused: takes 0 or more"},
      {"Count", std::int32_t{-5}, true, std::int32_t{-5}, ""},
      {"Caption", String("x"), true, String("x"), ""},
      {"Enabled", false, true, false, ""},
      {"OnNotify", Changed(), true, Changed(), ""},
  };
  for (const Case& c : cases) {
    // A new probe for each case, so that Kept after a refusal is the default and not what an
    // earlier case set.
    TFormProbe probe(&Root);
    const TSetResult r = Prop(c.Prop).Set(probe, c.Value);
    EXPECT_EQ(r.Taken, c.Taken) << c.Prop;
    EXPECT_EQ(r.Kept, c.Kept) << c.Prop;
    EXPECT_EQ(r.Reason, c.Reason) << c.Prop;
  }
  TFormProbe probe(&Root);
  // The type is checked against the property's kind and a string is not converted, even if its
  // text is a number; turning text into a value is the work of Parse.
  try {
    Prop("Size").Set(probe, String("3"));
    FAIL() << "a string set as an integer";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Property Size takes a value of type Integer, not String");
  }
  // A writer that raises is no refusal: what it raises passes through.
  EXPECT_THROW(Prop("Fragile").Set(probe, std::int32_t{13}), Exception);
}

// Size has a rule of its own, which replaces the general one for integers; the other properties in
// the table show the rule of their kind. The defaults differ as well: 10 for Size and True for
// Enabled, so Enabled = False is a value that a form stores.
TEST_F(Descriptions, RulesAreTheClassesOrTheKindsAndDefaultsDecideWhatAFormStores) {
  TFormProbe probe(&Root);
  struct Case {
    const char* Prop;
    TPropValue Value;
    bool IsDefault;
    const char* Rule;
  } cases[] = {
      {"Size", std::int32_t{10}, true, "takes 0 or more"},
      {"Size", std::int32_t{11}, false, "takes 0 or more"},
      {"Count", std::int32_t{0}, true, "takes any 32-bit integer"},
      {"Enabled", false, false, "takes True or False"},
      {"Caption", String(), true, "takes any text"},
      {"Caption", String(" "), false, "takes any text"},
      {"OnNotify", TMethod{}, true, "takes a method published by the form's root, or none"},
      {"OnNotify", Changed(), false, "takes a method published by the form's root, or none"},
  };
  for (const Case& c : cases) {
    const TPropInfo& prop = Prop(c.Prop);
    EXPECT_EQ(prop.IsDefault(c.Value), c.IsDefault) << c.Prop;
    // For these properties the default alone decides: a value is stored exactly when it is not the
    // default.
    EXPECT_EQ(prop.IsStoredValue(c.Value), !c.IsDefault) << c.Prop;
    EXPECT_EQ(prop.Rule(probe), c.Rule);
  }
  EXPECT_EQ(GetPropInfo(probe.ClassType(), "Name")->Rule(probe),
            "takes an identifier of at most 255 characters, a letter or '_' and then letters, "
            "digits or '_'");
}

// The same names must pass or fail in SetName, in PublishMethod and in a round trip through text.
// If one of them were looser, a form could be written that the reader then refuses.
TEST(Identifiers, OneRuleForWhatIsSetWrittenAndRead) {
  test::RegisterProbeClasses();
  // The two lengths on either side of the limit: 255 characters are still a name, 256 are not.
  const String longest(kMaxIdentLength, 'x'), tooLong(kMaxIdentLength + 1, 'x');
  struct Case {
    String Name;
    bool Valid;
  } cases[] = {{"_", true},    {"a1_B", true}, {longest, true},      {"", false},     {"1a", false},
               {"a-b", false}, {"a b", false}, {"\xe9t\xe9", false}, {tooLong, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidIdent(c.Name), c.Valid) << c.Name.size() << " " << c.Name.substr(0, 9);
    TProbeModule root;
    auto* p = new TFormProbe(&root);
    if (!c.Valid) {
      if (!c.Name.empty()) {  // the empty name is no name, which a component may have
        EXPECT_THROW(p->SetName(c.Name), Exception);
      }
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's argument.
      EXPECT_THROW((root.PublishMethod<TNotify, &TProbeModule::Reset>(c.Name)), Exception);
      continue;
    }
    p->SetName(c.Name);
    root.PublishMethod<TNotify, &TProbeModule::Reset>(c.Name);
    p->SetOnNotify(TNotify::Bind<&TProbeModule::Reset>(&root));
    TProbeModule back;
    // The second root must publish the method under the same name before the read, since the
    // reader looks up the stored handler there and refuses a name it does not find.
    back.PublishMethod<TNotify, &TProbeModule::Reset>(c.Name);
    ReadForm(WriteForm(root), back);
    EXPECT_EQ(back.Components(0)->Name(), c.Name);
  }
  // Nor does the writer write a class name that the reader would refuse.
  struct TLongNamed : TComponent {
    using TComponent::TComponent;
    const TClassInfo& ClassType() const override {
      // Static because the function returns a reference, and the description has to outlive the
      // call.
      static const TClassInfo info{
          String(kMaxIdentLength + 1, 'T'), &TComponent::StaticClassType(), {}, nullptr};
      return info;
    }
  };
  TProbeModule root;
  (new TLongNamed(&root))->SetName("L");
  try {
    WriteForm(root);
    FAIL() << "wrote a class name of 256 characters";
  } catch (const Exception& e) {
    // The quoted name is cut to 60 characters with its quotes, which leaves 58 of the 256 letters.
    EXPECT_EQ(e.Message(), "Cannot write L: its class name '" + String(58, 'T') +
                               "'\u2026 is not an identifier that forms can hold");
  }
  try {
    // The root is a temporary that lasts until the read has ended. Column 8 in the message is
    // where the name starts, after the seven characters of `object `.
    ReadForm("object " + tooLong + ": TDataModule\nend\n", *std::make_unique<TProbeModule>());
    FAIL() << "read a name of 256 characters";
  } catch (const Exception& e) {
    // Here the name is shown without quotes, so 60 of its letters fit before the ellipsis.
    EXPECT_EQ(e.Message(),
              "Form line 1, column 8: identifier of 256 characters is longer than "
              "255: " +
                  String(60, 'x') + "\u2026");
  }
}

// A host can fill an event property without knowing its type: the description makes a handler of
// the right type for an object the host chooses, and calling it does nothing. The object's address
// still counts when handlers are compared, so a host can tell its own apart.
TEST(HandlerTypes, HostsGetAnInertHandlerOfEveryTypeThatSaysHowItIsCalled) {
  const TPropInfo& onNotify = *GetPropInfo(TFormProbe::StaticClassType(), "OnNotify");
  ASSERT_NE(onNotify.InertHandler, nullptr);
  int one = 0, other = 0;
  const TNotify handler = TNotify::FromMethod(onNotify.InertHandler(&one));
  ASSERT_TRUE(handler);
  handler(7);  // does nothing, of the right type
  EXPECT_EQ(one, 0);
  // On objects of their own, a host's handlers are told apart.
  EXPECT_NE(onNotify.InertHandler(&one), onNotify.InertHandler(&other));
  // Set takes the inert handler like any other, which shows that its type is the one the property
  // asks for.
  TFormProbe probe(nullptr);
  EXPECT_TRUE(onNotify.Set(probe, handler.AsMethod()).Taken);
}

TEST(Extensions, AreFoundByKeyOnTheirPropertyAndOnTheClassOrItsNearestBase) {
  // The extensions are compared by address, so the numbers play no part. The constants are static
  // because the static descriptions below keep pointers to them.
  static const int kBase = 1, kDerived = 2, kProperty = 3;
  static const TClassInfo base{"TBase",
                               &TComponent::StaticClassType(),
                               {},
                               nullptr,
                               {{"host.a", &kBase}, {"host.b", &kBase}}};
  // Size borrows the probe's getter and setter only to have a property to describe; neither is
  // called here.
  static const TClassInfo derived{
      "TDerived",
      &base,
      {Published<&TFormProbe::Size, &TFormProbe::SetSize>("Size").WithExtension(
          {"host.p", &kProperty})},
      nullptr,
      {{"host.b", &kDerived}}};
  EXPECT_EQ(FindClassExtension(derived, "host.a"), &kBase);
  EXPECT_EQ(FindClassExtension(derived, "host.b"), &kDerived);
  // Extensions of a property and of a class are kept apart: host.p is not found on the class, nor
  // host.a on the property.
  EXPECT_EQ(FindClassExtension(derived, "host.p"), nullptr);
  EXPECT_EQ(FindClassExtension(base, "host.b"), &kBase);
  const TPropInfo& size = *GetPropInfo(derived, "Size");
  EXPECT_EQ(size.Extension("host.p"), &kProperty);
  EXPECT_EQ(size.Extension("host.a"), nullptr);
}

}  // namespace
}  // namespace skylark
