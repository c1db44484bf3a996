/*
 * Checks what registering and unregistering do to the component palette, first with the classes of
 * a loaded package, then with local class records that need no package. Pages() flattens the
 * palette to page and class names, so that one matcher compares its whole state, order included.
 * Both tests work on the one palette of the process, so each ends by taking its classes off again.
 */
#include <skylark/packages/Palette.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <skylark/core/ClassRegistry.h>
#include <skylark/core/Exception.h>
#include <skylark/packages/Resources.h>
#include "tests/package/PackageFixture.h"

namespace skylark {
namespace {

using testing::ElementsAre;

std::vector<std::pair<String, std::vector<String>>> Pages() {
  std::vector<std::pair<String, std::vector<String>>> pages;
  for (const TPalettePage& p : PalettePages()) {
    pages.push_back({p.Name, {}});
    for (const TClassInfo* c : p.Classes) pages.back().second.push_back(c->ClassName);
  }
  return pages;
}

using Registration = test::LoadedPackage;

TEST_F(Registration, RegisterEntersBothClassesOnExactlyOnePage) {
  EXPECT_TRUE(PalettePages().empty());
  Call("Register");
  using Page = std::pair<String, std::vector<String>>;
  EXPECT_THAT(Pages(), ElementsAre(Page{"Skylark", {"TMulticastSocket", "TMulticastSocket6"}}));
  // The classes on the palette are the package's, can be created by name and have a glyph each.
  for (std::size_t i = 0; i < 2; ++i) {
    const TClassInfo* info = PalettePages()[0].Classes[i];
    EXPECT_EQ(ModuleOfAddress(info), Instance);
    EXPECT_EQ(FindClass(info->ClassName), info);
    // The component is destroyed at the end of each pass, while the package that holds its code is
    // still loaded.
    std::unique_ptr<TComponent> socket(CreateComponent(info->ClassName, nullptr));
    EXPECT_EQ(&socket->ClassType(), info);
    EXPECT_TRUE(FindResource(Instance, "bitmap", info->ClassName)) << info->ClassName;
  }

  UnloadPackage(Instance);
  // TearDown unloads an Instance that is not null, so clearing it keeps the package from being
  // unloaded twice.
  Instance = nullptr;
  EXPECT_TRUE(PalettePages().empty());
  EXPECT_EQ(FindClass("TMulticastSocket"), nullptr);
  EXPECT_EQ(FindClass("TMulticastSocket6"), nullptr);
}

TComponent* NewComponent(TComponent* owner) {
  return new TComponent(owner);
}
const TClassInfo kA{"TA", &TComponent::StaticClassType(), {}, &NewComponent};
const TClassInfo kB{"TB", &TComponent::StaticClassType(), {}, &NewComponent};
const TClassInfo kC{"TC", &TComponent::StaticClassType(), {}, &NewComponent};
// It has no creating function, which is what makes its registration below throw.
const TClassInfo kAbstract{"TAbstract", &TComponent::StaticClassType(), {}, nullptr};

TEST(Palette, PagesInOrderOfFirstRegistrationClassesInOrderWithinAPage) {
  RegisterComponents("Two", {&kB});
  RegisterComponents("One", {&kC, &kA});
  RegisterComponents("Two", {&kA, &kB});  // both on the palette already: they stay where they are
  using Page = std::pair<String, std::vector<String>>;
  // TA was registered on "One" first, so asking for it on "Two" neither moves nor doubles it.
  EXPECT_THAT(Pages(), ElementsAre(Page{"Two", {"TB"}}, Page{"One", {"TC", "TA"}}));
  EXPECT_EQ(FindClass("TC"), &kC);
  EXPECT_THROW(RegisterComponents("", {&kA}), Exception);
  EXPECT_THROW(RegisterComponents("Three", {&kAbstract}), Exception);
  EXPECT_THROW(RegisterComponents("Three", {nullptr}), Exception);
  // The refused calls left nothing behind: no page "Three" exists, although its name was valid.
  EXPECT_EQ(Pages().size(), 2u);

  // The classes of this program's module go as a package's would.
  UnRegisterModuleClasses(ModuleOfAddress(&kA));
  EXPECT_TRUE(PalettePages().empty());
  EXPECT_EQ(FindClass("TA"), nullptr);
}

}  // namespace
}  // namespace skylark
