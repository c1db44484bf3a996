// The form reader's limit on names: 255 characters are read, 256 refused, for the root's name
// and a component's alike.
#include <skylark/forms/FormFile.h>

#include <gtest/gtest.h>

#include <skylark/core/Exception.h>
#include "tests/framework/FormProbe.h"

namespace skylark {
namespace {

using test::TFormProbe;
using test::TProbeModule;

TEST(FormIdentifierLimit, NamesOf255CharactersAreReadAnd256Refused) {
  test::RegisterProbeClasses();
  struct Place {
    const char* What;
    String Before, After;
  } places[] = {
      {"the root's name", "object ", ": TDataModule\nend\n"},
      {"a component's name", "object M: TDataModule\n  object ", ": TFormProbe\n  end\nend\n"},
  };
  for (const Place& place : places) {
    for (std::size_t length : {std::size_t{255}, std::size_t{256}}) {
      // The leading 'N' counts towards the length: 255 gives 'N' and 254 x's, and 256 gives one x
      // more.
      const String name = "N" + String(length - 1, 'x');
      const String form = place.Before + name + place.After;
      TProbeModule root;
      const int created = TFormProbe::Created;
      if (length == 255) {
        ASSERT_NO_THROW(ReadForm(form, root)) << place.What;
        // One check serves both places: the root carries the name in the first, a component of the
        // root in the second.
        EXPECT_TRUE(root.Name() == name || root.FindComponent(name) != nullptr) << place.What;
      } else {
        EXPECT_THROW(ReadForm(form, root), Exception) << place.What;
        // In the second place the text names the root M before the faulty component, so an empty
        // name here shows that the refusal came before the root took its name, or that the name
        // was put back.
        EXPECT_EQ(root.Name(), "") << place.What;
        EXPECT_EQ(root.ComponentCount(), 0) << place.What;
        EXPECT_EQ(TFormProbe::Created, created) << place.What;
      }
    }
  }
}

}  // namespace
}  // namespace skylark
