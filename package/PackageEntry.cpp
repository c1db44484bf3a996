// The package's entry points: what the OS runs when it loads and unloads the library, and
// the exports through which a loader runs the units and a design environment registers them.
#include <skylark/Export.h>
#include <skylark/packages/Modules.h>
#include <skylark/packages/Resources.h>
#include "MulticastSocket/MulticastSocketUnit.h"
#include "package/UnitTable.h"

namespace skylark::package {
namespace {

TLibModule gModule;

// The module's instance is where the OS loaded it; resources come from a language resource
// module beside the library when the user's language has one, else from the library itself.
__attribute__((constructor)) void ProcessAttach() {
  gModule.Instance = ModuleOfAddress(reinterpret_cast<const void*>(&ProcessAttach));
  HINSTANCE resources = LoadResourceModule(GetModuleFileName(gModule.Instance));
  gModule.ResInstance = resources != nullptr ? resources : gModule.Instance;
  RegisterModule(&gModule);
}

__attribute__((destructor)) void ProcessDetach() {
  UnregisterModule(&gModule);
  if (gModule.ResInstance != gModule.Instance) FreeResourceModule(gModule.ResInstance);
}

}  // namespace
}  // namespace skylark::package

extern "C" {

// The errors of a unit's initialization leave Initialize to the loader, which unloads the
// package.
SKYLARK_API void Initialize() {
  skylark::PackageLoad(skylark::package::UnitTable());
}

SKYLARK_API void Finalize() {
  skylark::PackageUnload(skylark::package::UnitTable());
}

SKYLARK_API skylark::TPackageInfoTable* GetPackageInfoTable() {
  return &skylark::package::UnitTable();
}

SKYLARK_API void Register() {
  skylark::Register();
}

}  // extern "C"
