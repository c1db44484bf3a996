// What the reader takes, the writer can write back and the reader read again: a text within
// the limit whose form the writer would write longer than the limit (its bytes as #nn, the
// values that new components hold) is refused before any value is applied.
#include <skylark/forms/FormFile.h>

#include <gtest/gtest.h>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/Exception.h>
#include "tests/framework/FormProbe.h"

namespace skylark {
namespace {

using test::TFormProbe;
using test::TProbeModule;

// A class whose new components hold a long stored value of their own, as a socket holds the
// host's first address: a form that does not mention it still stores it once written.
class TStamped : public TComponent {
 public:
  explicit TStamped(TComponent* owner = nullptr) : TComponent(owner) {}
  const String& Stamp() const { return FStamp; }
  void SetStamp(const String& v) {
    ++Writes;
    FStamp = v;
  }
  static inline int Writes = 0;
  static const TClassInfo& StaticClassType() {
    static const TClassInfo info{
        "TStamped",
        &TComponent::StaticClassType(),
        {Published<&TStamped::Stamp, &TStamped::SetStamp>("Stamp")},
        [](TComponent* owner) -> TComponent* { return new TStamped(owner); }};
    return info;
  }
  const TClassInfo& ClassType() const override { return StaticClassType(); }

 private:
  String FStamp = String(4000, 's');
};

void RegisterClasses() {
  test::RegisterProbeClasses();
  static const bool registered = (RegisterClass(TStamped::StaticClassType()), true);
  (void)registered;
}

// `text` as the writer writes it, with the caption of its probe given as raw bytes in quotes:
// the form that it reads as, in a text that holds each such byte once instead of as #nnn.
String RawCaptions(const String& caption) {
  return "object M: TDataModule\n  object P: TFormProbe\n    Caption = '" + caption +
         "'\n  end\nend\n";
}

String Refusal(const String& text, TProbeModule& root) {
  try {
    ReadForm(text, root);
  } catch (const Exception& e) {
    return e.Message();
  }
  return "read";
}

TEST(FormWrittenSize, ATextThatWouldBeWrittenBackOverTheLimitIsRefusedWithNothingApplied) {
  RegisterClasses();
  String stamped = "object M: TDataModule\n";
  for (int i = 0; i < 1100; ++i) stamped += "object S" + std::to_string(i) + ": TStamped end\n";
  stamped += "end\n";
  struct Case {
    const char* What;
    String Text;
  } cases[] = {
      // Each byte above 126 takes four characters written: #255.
      {"bytes written as #nnn", RawCaptions(String(kMaxFormBytes / 2, '\xff'))},
      // Each new component stores 4000 bytes that the text leaves out.
      {"values that new components hold", stamped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_LT(c.Text.size(), kMaxFormBytes);
    TProbeModule root;
    root.SetName("Before");
    const int created = TFormProbe::Created, destroyed = TFormProbe::Destroyed;
    const int writes = TStamped::Writes;
    const String message = Refusal(c.Text, root);
    EXPECT_TRUE(
        message.starts_with("Form line 1, column 1: the form is too large: written back, "
                            "its text would be more than "))
        << message;
    EXPECT_TRUE(
        message.ends_with(" bytes, over the limit of " + std::to_string(kMaxFormBytes) + " bytes"))
        << message;
    EXPECT_EQ(root.Name(), "Before");
    EXPECT_EQ(root.ComponentCount(), 0);
    EXPECT_EQ(TFormProbe::Created - created, TFormProbe::Destroyed - destroyed);
    EXPECT_EQ(TStamped::Writes, writes) << "a value was applied before the refusal";
  }
}

// At the limit: a text whose written form has exactly kMaxFormBytes reads, and written back it
// is that text again; one byte more than that, written back, is refused.
TEST(FormWrittenSize, TheLimitHoldsForTheTextAsWrittenBack) {
  RegisterClasses();
  const std::size_t frame = RawCaptions("").size() - 2;  // without the quotes
  // n bytes of #255 and m plain ones are written as 'x...x'#255...#255: m + 2 + 4n characters.
  const std::size_t n = (kMaxFormBytes - frame - 2) / 4 - 1;
  const std::size_t m = kMaxFormBytes - frame - 2 - 4 * n;
  const String caption = String(m, 'x') + String(n, '\xff');
  TProbeModule root;
  ASSERT_EQ(Refusal(RawCaptions(caption), root), "read");
  const String written = WriteForm(root);
  EXPECT_EQ(written.size(), kMaxFormBytes);
  TProbeModule again;
  ReadForm(written, again);
  EXPECT_EQ(WriteForm(again), written);

  TProbeModule over;
  EXPECT_TRUE(Refusal(RawCaptions(caption + "x"), over)
                  .starts_with("Form line 1, column 1: "
                               "the form is too large"));
}

// Names are given before any value is applied, as the form leaves them: a name given up
// through a stored Name may be taken by a later object's header.
TEST(FormWrittenSize, ANameGivenUpThroughAStoredNameIsFreeForALaterObject) {
  RegisterClasses();
  TProbeModule root;
  ReadForm(
      "object M: TDataModule\n  object A: TFormProbe\n    Name = 'X'\n    Name = 'A2'\n  end\n"
      "  object A: TFormProbe\n  end\n  object X: TFormProbe\n  end\nend\n",
      root);
  ASSERT_EQ(root.ComponentCount(), 3);
  EXPECT_EQ(root.Components(0)->Name(), "A2");
  EXPECT_EQ(root.Components(1)->Name(), "A");
  EXPECT_EQ(root.Components(2)->Name(), "X");
}

}  // namespace
}  // namespace skylark
