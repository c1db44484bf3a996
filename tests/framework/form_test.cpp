// Writing and reading forms with the framework alone: what is stored, in which order, how
// values and handlers round-trip, and the order of restoring.
#include <skylark/forms/FormFile.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

#include <skylark/core/Exception.h>
#include "tests/framework/FormProbe.h"

namespace skylark {
namespace {

using test::TFormProbe;
using test::TProbeModule;

// Most tests build a small tree of probes under a root on the stack, turn it into text with
// WriteForm, and either compare that text or read it into a second, fresh root. The classes are
// registered before each test because the reader has to create components from the class names in
// the text.
class Forms : public testing::Test {
 protected:
  void SetUp() override { test::RegisterProbeClasses(); }
  // Takes the i-th direct child of `root`; nested probes have to be reached through their own
  // owner. The cast gives null for a component of another class, and the tests dereference the
  // result at once, so the index must be that of a probe.
  static TFormProbe* Probe(const TComponent& root, int i) {
    return dynamic_cast<TFormProbe*>(root.Components(i));
  }
};

TEST_F(Forms, NewComponentStoresOnlyItsName) {
  TProbeModule main;
  main.SetName("Main");
  (new TFormProbe(&main))->SetName("Probe1");
  EXPECT_EQ(WriteForm(main),
            "object Main: TDataModule\n"
            "  object Probe1: TFormProbe\n"
            "  end\n"
            "end\n");
}

// The setters are called in nearly the reverse of the order expected in the text, which shows that
// the order comes from the class's description and not from the calls. The nested object comes
// after its owner's own values.
TEST_F(Forms, StoresTagAndNonDefaultValuesInDeclarationOrderNested) {
  TProbeModule main;
  main.SetName("Main");
  main.SetTag(-3);
  auto* p = new TFormProbe(&main);
  p->SetName("Probe1");
  p->SetOnNotify(test::TNotify::Bind<&TProbeModule::Changed>(&main));
  p->SetCaption("it's");
  p->SetEnabled(false);
  p->SetCount(7);
  p->SetTag(1);
  auto* inner = new TFormProbe(p);
  inner->SetName("Inner");
  // 0 is stored because a new probe's Size is 10: a value is left out when it equals the
  // property's default, not when it is zero.
  inner->SetSize(0);
  // Without a name the header has neither name nor colon, but the object is still written, so the
  // number and order of components survive a round trip.
  new TFormProbe(&main);  // unnamed
  EXPECT_EQ(WriteForm(main),
            "object Main: TDataModule\n"
            "  Tag = -3\n"
            "  object Probe1: TFormProbe\n"
            "    Tag = 1\n"
            "    Count = 7\n"
            "    Enabled = False\n"
            "    Caption = 'it''s'\n"
            "    OnNotify = Changed\n"
            "    object Inner: TFormProbe\n"
            "      Size = 0\n"
            "    end\n"
            "  end\n"
            "  object TFormProbe\n"
            "  end\n"
            "end\n");
  // One object's lines, as the whole form holds them: at any depth, with a handler's name.
  EXPECT_EQ(WriteFormObject(*inner, main),
            "    object Inner: TFormProbe\n"
            "      Size = 0\n"
            "    end\n");
  // p's lines include those of Inner and the handler's name, so they must occur unchanged,
  // indentation included, in the text of the whole form.
  EXPECT_NE(WriteForm(main).find(WriteFormObject(*p, main)), std::string::npos);
  // p belongs to main and its handler is bound to main, so it cannot be written as an object of a
  // form rooted at `other`.
  TProbeModule other;
  EXPECT_THROW(WriteFormObject(*p, other), Exception);
}

TEST_F(Forms, ValuesRoundTripExactly) {
  std::string allBytes;
  // The counter is an int so that it can reach 256 and end the loop. NUL is left out here and has
  // a string of its own below.
  for (int c = 1; c < 256; ++c) allBytes += static_cast<char>(c);
  // The string with the NUL is given its length, 6, because a std::string made from the bare
  // literal would stop after "nul".
  const String strings[] = {"plain",
                            "'",
                            "''quoted''",
                            "tab\there",
                            "line\r\nbreak",
                            std::string("nul\0in", 6),
                            "\x80\xff\xe9t\xe9",
                            allBytes};
  for (const String& s : strings) {
    TProbeModule main;
    auto* p = new TFormProbe(&main);
    p->SetCaption(s);
    String text = WriteForm(main);
    // The line breaks between the form's lines are the one exception allowed. A tab, CR or high
    // byte of the caption has to appear as a character code, or this check stops the test.
    for (char ch : text)
      ASSERT_TRUE(ch == '\n' || (ch >= 32 && ch <= 126)) << "not plain ASCII: " << text;
    TProbeModule back;
    ReadForm(text, back);
    EXPECT_EQ(Probe(back, 0)->Caption(), s) << text;
  }
  // 0 is missing because it is Count's default and would not be stored at all. The minimum matters
  // because its digits, 2147483648, do not fit a positive 32-bit integer, so the sign has to count
  // in the range check.
  const std::int32_t ints[] = {std::numeric_limits<std::int32_t>::min(), -1, 1, 65536,
                               std::numeric_limits<std::int32_t>::max()};
  for (std::int32_t n : ints) {
    TProbeModule main;
    (new TFormProbe(&main))->SetCount(n);
    TProbeModule back;
    ReadForm(WriteForm(main), back);
    EXPECT_EQ(Probe(back, 0)->Count(), n);
  }
}

// Keywords, property names and True/False are read in any case, several values may share a line,
// and a string may go on after a `+` on the next line. Codes may be decimal or hex with leading
// zeros: 'a', #9, #$41, 'b', 'c', #46 and #$41 join to a, tab, A, b, c, full stop, A.
TEST_F(Forms, ReadsTheNotationsAWriterMayNotUse) {
  TProbeModule main;
  ReadForm(
      "\xEF\xBB\xBFOBJECT Main: TDataModule\r\n"  // after a UTF-8 byte-order mark
      "\tobject P: TFormProbe caption = 'a'#9#$41'b' +\r\n"
      "    'c'#0000000046#$00000041  ENABLED = false count = +5 end\r\n"
      "End",
      main);
  TFormProbe* p = Probe(main, 0);
  EXPECT_EQ(p->Caption(), "a\tAbc.A");
  EXPECT_FALSE(p->Enabled());
  EXPECT_EQ(p->Count(), 5);
}

// The place of a word in the header decides that it is a name, so `object object: TFormProbe` is
// read without doubt. A handler's name stands as a value, where `end` would close the object, and
// is therefore refused when it is published, in any case of letters.
TEST_F(Forms, ComponentsNamedLikeKeywordsRoundTrip) {
  TProbeModule main;
  main.SetName("end");
  (new TFormProbe(&main))->SetName("object");
  String text = WriteForm(main);
  TProbeModule back;
  ReadForm(text, back);
  EXPECT_EQ(back.Name(), "end");
  EXPECT_EQ(back.Components(0)->Name(), "object");
  // The call sits in a lambda because the comma between the template arguments would otherwise
  // split the macro's argument in two.
  auto publishEnd = [&] { main.PublishMethod<test::TNotify, &TProbeModule::Reset>("End"); };
  EXPECT_THROW(publishEnd(), Exception);
}

// The text holds only the method's name, so the reader looks it up in the root it is filling: the
// handlers of `back` must act on `back`, not on `main`.
TEST_F(Forms, HandlersAreStoredByNameAndRestoredBoundToTheRoot) {
  TProbeModule main;
  main.SetName("Main");
  auto* p = new TFormProbe(&main);
  p->SetName("P");
  p->SetOnNotify(test::TNotify::Bind<&TProbeModule::Reset>(&main));
  p->SetOnOther(test::TOtherNotify::Bind<&TProbeModule::Other>(&main));
  String text = WriteForm(main);
  EXPECT_NE(text.find("OnNotify = Reset\n"), String::npos) << text;

  TProbeModule back;
  ReadForm(text, back);
  TFormProbe* q = Probe(back, 0);
  ASSERT_TRUE(q->OnNotify());
  ASSERT_TRUE(q->OnOther());
  // A value other than 0 is put there first, so that the 0 expected below can only come from the
  // call of Reset.
  back.Last = 5;
  q->OnNotify()(1);
  EXPECT_EQ(back.Last, 0);
  q->OnOther()(4);
  EXPECT_EQ(back.Last, -4);
  // Writing needs each handler to be a published method of its own root, so equal text also shows
  // that both were bound to `back`.
  EXPECT_EQ(WriteForm(back), text);
}

// `other` has the same class and publishes the same method, yet the handler is refused: a name
// alone would come back bound to the form's own root, which is a different object.
TEST_F(Forms, AHandlerThatIsNoPublishedMethodOfTheRootIsAnErrorNamingIt) {
  TProbeModule main, other;
  main.SetName("Main");
  auto* p = new TFormProbe(&main);
  p->SetName("P");
  p->SetOnNotify(test::TNotify::Bind<&TProbeModule::Changed>(&other));  // another object
  try {
    WriteForm(main);
    FAIL() << "written";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              "Cannot write P.OnNotify: the handler is not a method published by Main");
  }
  TComponent plain(nullptr);  // a root with no methods at all
  auto* q = new TFormProbe(&plain);
  q->SetOnNotify(test::TNotify::Bind<&TProbeModule::Changed>(&main));
  EXPECT_THROW(WriteForm(plain), Exception);
}

// A's Size starts at 10, becomes 3, and stays 3 when -1 is refused. Each object gets a single
// Loaded call, however many values it has and however deep it lies.
TEST_F(Forms, RestoresInStoredOrderThenCallsLoadedOnceOnEach) {
  // Size refuses negatives: the stored order decides what stays.
  TProbeModule main;
  ReadForm(
      "object Main: TDataModule\n"
      "  object A: TFormProbe\n"
      "    Size = 3\n"
      "    Size = -1\n"
      "    object B: TFormProbe\n"
      "    end\n"
      "  end\n"
      "end\n",
      main);
  EXPECT_EQ(main.Name(), "Main");
  TFormProbe* a = Probe(main, 0);
  EXPECT_EQ(a->Name(), "A");
  EXPECT_EQ(a->Size(), 3);
  ASSERT_EQ(a->ComponentCount(), 1);
  auto* b = dynamic_cast<TFormProbe*>(a->Components(0));
  // The nesting in the text becomes ownership: B stands inside A's block, so A owns it and not the
  // root.
  EXPECT_EQ(b->Owner(), a);
  EXPECT_EQ(a->LoadedCalls, 1);
  EXPECT_EQ(b->LoadedCalls, 1);
}

TEST_F(Forms, TheReaderTellsEachStoredValueThatAWriterRefused) {
  TProbeModule main;
  // The list starts with an entry that does not belong to this read; the size of 2 checked below
  // shows that the reader clears it first.
  std::vector<TRefusedValue> refused{{"stale", nullptr, nullptr, 0, {}, {}, false}};
  ReadForm(
      "object Main: TDataModule\n"
      "  object A: TFormProbe\n"
      "    Size = -1\n"
      "    Count = 4\n"
      "    Size = -2\n"
      "  end\n"
      "end\n",
      main, &refused);
  ASSERT_EQ(refused.size(), 2u);
  const TPropInfo* size = GetPropInfo(TFormProbe::StaticClassType(), "Size");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(refused[i].Component, "A");
    EXPECT_EQ(refused[i].Property, size);
    EXPECT_FALSE(refused[i].Result.Taken);
    // Neither refusal changed anything, so what was kept is both times the 10 that a new probe
    // holds.
    EXPECT_EQ(refused[i].Result.Kept, TPropValue(std::int32_t{10}));
  }
  EXPECT_EQ(refused[0].Line, 3);
  EXPECT_EQ(refused[0].Result.Reason, "Size -1 refused: takes 0 or more");
  EXPECT_FALSE(refused[0].Last) << "line 5 sets Size again";
  EXPECT_EQ(refused[1].Line, 5);
  EXPECT_TRUE(refused[1].Last);
  EXPECT_EQ(Probe(main, 0)->Count(), 4);
}

// A property set on more than one line of one object: each value goes through the writer in
// turn and the last one taken stands; the repeats are told, and a refused value is the last
// one only when no later line sets the property.
TEST_F(Forms, APropertySetAgainInOneObjectIsAppliedInTurnAndTold) {
  struct Case {
    const char* What;
    const char* Lines;  // of object A, from line 3 on
    std::int32_t Size;
    std::vector<std::pair<int, bool>> Refused;  // line, last
    std::vector<std::pair<int, int>> Repeated;  // line, first line
  } cases[] = {
      {"refused, then taken", "    Size = -1\n    Size = 3\n", 3, {{3, false}}, {{4, 3}}},
      {"taken, then refused", "    Size = 3\n    Size = -1\n", 3, {{4, true}}, {{4, 3}}},
      {"taken three times, another between",
       "    Size = 1\n    Count = 2\n    Size = 2\n    Size = 3\n",
       3,
       {},
       {{5, 3}, {6, 3}}},
      {"once each", "    Size = 3\n    Count = 2\n", 3, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TProbeModule main;
    std::vector<TRefusedValue> refused;
    std::vector<TRepeatedValue> repeated{{"stale", nullptr, nullptr, 0, 0}};
    // The two headers before c.Lines make its first line number 3, which the expected numbers rely
    // on. B sets Size too, to show that repeats are counted for each object and not for each
    // class.
    ReadForm(String("object Main: TDataModule\n  object A: TFormProbe\n") + c.Lines +
                 "  end\n  object B: TFormProbe\n    Size = 4\n  end\nend\n",
             main, &refused, &repeated);
    EXPECT_EQ(Probe(main, 0)->Size(), c.Size);
    EXPECT_EQ(Probe(main, 1)->Size(), 4) << "another object's value is no repeat";
    std::vector<std::pair<int, bool>> refusedSeen;
    for (const TRefusedValue& r : refused) refusedSeen.emplace_back(r.Line, r.Last);
    EXPECT_EQ(refusedSeen, c.Refused);
    std::vector<std::pair<int, int>> repeatedSeen;
    for (const TRepeatedValue& r : repeated) {
      repeatedSeen.emplace_back(r.Line, r.FirstLine);
      EXPECT_EQ(r.Component, "A");
      EXPECT_EQ(r.Object, main.Components(0));
      EXPECT_EQ(r.Property, GetPropInfo(TFormProbe::StaticClassType(), "Size"));
    }
    EXPECT_EQ(repeatedSeen, c.Repeated);
  }
}

// A host that lacks the application's root class reads the form into a plain TDataModule. The
// module remembers the class name from the header and writes it back, so the text does not change.
TEST_F(Forms, AHostReadsAnApplicationsFormAndWritesItBackUnderItsRootClass) {
  const String text =
      "object Main: TMainModule\n"
      "  object P: TFormProbe\n"
      "    Count = 2\n"
      "  end\n"
      "end\n";
  TDataModule host;
  ReadForm(text, host);
  EXPECT_EQ(host.FormClassName(), "TMainModule");
  EXPECT_EQ(WriteForm(host), text);
  // The old components are destroyed between the reads, and the second header replaces the
  // remembered class name; otherwise the next form would be written under TMainModule.
  TDataModule reused;  // a host reads one form after another into the same module
  ReadForm(text, reused);
  reused.DestroyComponents();
  ReadForm("object Main: TDataModule\nend\n", reused);
  EXPECT_EQ(reused.FormClassName(), "TDataModule");

  // LoadForm has to create the root itself from the header's class, so an unknown class is an
  // error here, while ReadForm above, given a root, accepted the same text.
  auto loaded = LoadForm("object M: TDataModule\nend\n");
  EXPECT_EQ(loaded->Name(), "M");
  try {
    LoadForm(text);
    FAIL() << "loaded an unknown root class";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Form line 1, column 14: class TMainModule not found");
  }
}

TEST_F(Forms, FilesSaveWholeAndLoadWithinTheLimit) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  fs::path dir = fs::path(testing::TempDir()) / ("form_files_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "main.sfm").string();
  TProbeModule main;
  (new TFormProbe(&main))->SetCount(3);
  SaveFormFile(main, path);
  SaveFormFile(main, path);  // over an existing file
  // The loaded form is a temporary that lives to the end of the whole statement, long enough for
  // WriteForm to read it.
  EXPECT_EQ(WriteForm(*LoadFormFile(path)), WriteForm(main));
  TProbeModule back;
  ReadFormFile(path, back);
  EXPECT_EQ(Probe(back, 0)->Count(), 3);

  // Returns a text even when nothing is thrown, so a call that wrongly succeeds fails the
  // comparison.
  auto messageOf = [](auto&& call) -> String {
    try {
      call();
    } catch (const Exception& e) {
      return e.Message();
    }
    return "no exception";
  };
  const std::string big = (dir / "big.sfm").string();
  std::ofstream(big) << "object M: TDataModule\n" << String(kMaxFormBytes, ' ') << "end\n";
  EXPECT_EQ(messageOf([&] { LoadFormFile(big); }),
            "Form file '" + big + "' of " + std::to_string(kMaxFormBytes + 26) +
                " bytes is over the limit of " + std::to_string(kMaxFormBytes) + " bytes");
  EXPECT_EQ(messageOf([&] { LoadFormFile(dir.string()); }),
            "Cannot read form file '" + dir.string() + "': it is a directory");
  // The folder `none` does not exist, and saving does not create it.
  const std::string nowhere = (dir / "none" / "main.sfm").string();
  EXPECT_EQ(messageOf([&] { SaveFormFile(main, nowhere); }),
            "Cannot write form file '" + nowhere + "': No such file or directory");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2);  // main.sfm and big.sfm, no left-over temporary file
  fs::remove_all(dir);
}

}  // namespace
}  // namespace skylark
