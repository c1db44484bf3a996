// A refused form changes nothing: every name of the form, those set through a stored Name too,
// is checked before anything is created, unique over the whole form with the root; and a
// refusal that only building finds gives the root back its values.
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

// The root's own value first and a component before the faulty one, so that a check made only
// while building would have changed the root and created something first.
String Form(const String& rootName, const String& objects) {
  return "object " + rootName +
         ": TDataModule\n  Tag = 9\n  object A: TFormProbe\n    Count = 1\n" + "  end\n" + objects +
         "end\n";
}

const RefusedForm kRefused[] = {
    {"a stored name taken by an earlier component",
     Form("Main", "  object B: TFormProbe\n    Name = 'a'\n  end\n"),
     "Form line 7, column 12: a component named a already exists in Main"},
    {"a stored name that is no identifier",
     Form("Main", "  object B: TFormProbe\n    Name = 'two words'\n  end\n"),
     "Form line 7, column 12: Name 'two words' refused: takes an identifier of at most 255 "
     "characters, a letter or '_' and then letters, digits or '_'"},
    {"a stored name of 300 characters",
     Form("Main", "  object B: TFormProbe\n    Name = '" + String(300, 'n') + "'\n  end\n"),
     "Form line 7, column 12: Name '" + String(58, 'n') +
         "'\u2026 refused: takes an identifier of at most 255 characters, a letter or '_' and "
         "then letters, digits or '_'"},
    {"a component named like the root", Form("Main", "  object MAIN: TFormProbe\n  end\n"),
     "Form line 6, column 10: a component named MAIN already exists: it is the form's root"},
    {"a stored name like the root's",
     Form("Main", "  object B: TFormProbe\n    Name = 'main'\n  end\n"),
     "Form line 7, column 12: a component named main already exists: it is the form's root"},
    {"a nested component named like one of the root's",
     Form("Main", "  object B: TFormProbe\n    object A: TFormProbe\n    end\n  end\n"),
     "Form line 7, column 12: a component named A already exists in Main"},
    {"the root's stored name taken by a component it owns already",
     "object Main: TDataModule\n  Tag = 9\n  Name = 'Kept'\nend\n",
     "Form line 3, column 10: a component named Kept already exists in Before"},
};

class RefusedBeforeBuilding : public test::RefusedForms {};

TEST_P(RefusedBeforeBuilding, NothingIsCreatedAndTheRootStaysAsItWas) {
  const RefusedForm& r = GetParam();
  TProbeModule root;
  root.SetName("Before");
  root.SetTag(3);
  (new TFormProbe(&root))->SetName("Kept");
  const int created = TFormProbe::Created;
  try {
    ReadForm(r.Text, root);
    FAIL() << "read";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), r.Message);
  }
  EXPECT_EQ(TFormProbe::Created, created) << "created before the refusal";
  EXPECT_EQ(root.Name(), "Before");
  EXPECT_EQ(root.Tag(), 3);
  ASSERT_EQ(root.ComponentCount(), 1);
  EXPECT_EQ(root.Components(0)->Name(), "Kept");
}

INSTANTIATE_TEST_SUITE_P(Forms, RefusedBeforeBuilding, testing::ValuesIn(kRefused),
                         &test::RefusedFormName);

TEST(FormRefusal, AWriterThatThrowsWhileBuildingGivesTheRootBackItsValuesAndName) {
  test::RegisterProbeClasses();
  TProbeModule root;
  root.SetName("Before");
  root.SetTag(3);
  std::vector<TRefusedValue> refused;
  std::vector<TRepeatedValue> repeated;
  const int created = TFormProbe::Created, destroyed = TFormProbe::Destroyed;
  EXPECT_THROW(ReadForm("object Main: TDataModule\n  Tag = 9\n  Tag = 10\n"
                        "  object A: TFormProbe\n    Size = -1\n  end\n"
                        "  object B: TFormProbe\n    Fragile = 13\n  end\nend\n",
                        root, &refused, &repeated),
               Exception);
  EXPECT_EQ(root.Tag(), 3);
  EXPECT_EQ(root.Name(), "Before");
  EXPECT_EQ(root.ComponentCount(), 0);
  EXPECT_EQ(TFormProbe::Created - created, TFormProbe::Destroyed - destroyed);
  EXPECT_TRUE(refused.empty()) << "a refused form tells no refused value";
  EXPECT_TRUE(repeated.empty()) << "nor the Tag it set twice";
}

TEST(FormRefusal, NamesFreedByARenameEarlierInTheFormMayBeTakenLater) {
  test::RegisterProbeClasses();
  TProbeModule root;
  root.SetName("Old");
  (new TFormProbe(&root))->SetName("Kept");
  // The root's old name and A's first name are given up before B and C take them.
  ReadForm(
      "object Main: TDataModule\n  object A: TFormProbe\n    Name = 'A2'\n  end\n"
      "  object Old: TFormProbe\n  end\n  object C: TFormProbe\n    Name = 'a'\n  end\nend\n",
      root);
  ASSERT_EQ(root.ComponentCount(), 4);
  EXPECT_EQ(root.Name(), "Main");
  EXPECT_EQ(root.Components(1)->Name(), "A2");
  EXPECT_EQ(root.Components(2)->Name(), "Old");
  EXPECT_EQ(root.Components(3)->Name(), "a");
}

}  // namespace
}  // namespace skylark
