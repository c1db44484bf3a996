// The session's package: loading, registration, palette, description and version.
#include "tools/designer/DesignSession.h"

#include <skylark/core/Exception.h>
#include <skylark/packages/Packages.h>
#include <skylark/packages/Palette.h>
#include <skylark/packages/Resources.h>
#include <skylark/packages/VersionInfo.h>
#include "tools/designer/DesignState.h"
#include "tools/designer/Text.h"

namespace designer {

// Rethrows the stored exception to regain its type, so the catch blocks of the constructor can use
// one function for whatever was thrown. The pointer must not be null: rethrowing a null one is
// undefined.
std::string MessageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an error that is not an exception";
  }
}

DesignSession::DesignSession(const std::string& packagePath) : FState(std::make_unique<State>()) {
  FState->PackagePath = packagePath;
  try {
    FState->Package = skylark::LoadPackage(packagePath);
  } catch (...) {
    throw DesignError(MessageOf(std::current_exception()));
  }
  // The lookup yields an untyped address; the cast assumes that Register takes no arguments and
  // returns nothing.
  auto reg =
      reinterpret_cast<void (*)()>(skylark::GetPackageProcAddress(FState->Package, "Register"));
  std::string failure;
  if (reg == nullptr) {
    failure = "Package " + skylark::ShownText(packagePath, skylark::kPathQuoteLength) +
              " does not export Register: it offers no components to design with";
  } else {
    try {
      reg();
    } catch (...) {
      // The message is copied into a string here, while the package is still loaded, since the
      // exception's own code may lie in the package.
      failure = "Package " + skylark::ShownText(packagePath, skylark::kPathQuoteLength) +
                ": its Register failed: " + MessageOf(std::current_exception());
    }
  }
  // Both failures meet here because a constructor that throws never runs the destructor, so the
  // package has to be unloaded by hand before the throw.
  if (!failure.empty()) {
    skylark::UnloadPackage(FState->Package);
    throw DesignError(failure);
  }
  NewForm("DataModule1");
}

DesignSession::~DesignSession() {
  // A run goes first: its components' receive threads execute package code.
  Stop();
  FState->Form.reset();  // its components' code lies in the package
  try {
    skylark::UnloadPackage(FState->Package);
  } catch (...) {
    // Nothing is left to tell it to: the package is unloaded whatever its finalization said.
  }
}

std::vector<PaletteEntry> DesignSession::Palette() const {
  std::vector<PaletteEntry> entries;
  for (const skylark::TPalettePage& page : skylark::PalettePages())
    for (const skylark::TClassInfo* info : page.Classes) {
      // The palette pages can also list classes of other modules; the address of the class info
      // tells which module a class belongs to.
      if (skylark::ModuleOfAddress(info) != FState->Package) continue;
      // The glyph is looked up under the class name in upper case, so TFoo is sought as TFOO.
      auto glyph =
          skylark::FindModuleResource(FState->Package, skylark::RT_BITMAP,
                                      UpperCase(info->ClassName), skylark::LANG_CHINESE_PRC);
      entries.push_back({page.Name, info->ClassName, glyph ? BmpFile(*glyph) : std::string()});
    }
  return entries;
}

std::string DesignSession::Description() const {
  auto bytes = skylark::FindModuleResource(FState->Package, skylark::RT_RCDATA, "DESCRIPTION");
  return bytes ? Utf16ToUtf8(*bytes) : std::string();
}

std::string DesignSession::Version() const {
  auto bytes = skylark::FindModuleResource(FState->Package, skylark::RT_VERSION, "1",
                                           skylark::LANG_CHINESE_PRC);
  // A package without a version resource gives an empty text; only one that cannot be read is an
  // error.
  if (!bytes) return "";
  try {
    return skylark::VersionText(skylark::ReadVersionInfo(*bytes).FileVersion);
  } catch (const skylark::Exception& e) {
    throw DesignError("Package " +
                      skylark::ShownText(FState->PackagePath, skylark::kPathQuoteLength) + ": " +
                      e.Message());
  }
}

}  // namespace designer
