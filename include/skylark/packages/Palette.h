// The component palette of a design environment: pages, each with the component classes that
// packages registered on it.
//
//   RegisterComponents("Skylark", {&TMulticastSocket::StaticClassType()});
#pragma once

#include <vector>

#include <skylark/Export.h>
#include <skylark/core/String.h>
#include <skylark/core/TypeInfo.h>
#include <skylark/packages/Modules.h>

namespace skylark {

struct TPalettePage {
  String Name;
  std::vector<const TClassInfo*> Classes;
};

// Enters `classes` on the page `page` (created when new) and makes each known by name
// (RegisterClass). A class on the palette already stays where it is. Throws Exception for an
// empty page name, a null class or a class that cannot be created by name.
SKYLARK_API void RegisterComponents(const String& page,
                                    const std::vector<const TClassInfo*>& classes);
// The pages in order of first registration, the classes in order within each page.
SKYLARK_API std::vector<TPalettePage> PalettePages();
// Takes every class whose information lies in the module at `instance` off the palette and
// out of the class registry; pages left empty go. Run before the module is unloaded.
SKYLARK_API void UnRegisterModuleClasses(HINSTANCE instance);

}  // namespace skylark
