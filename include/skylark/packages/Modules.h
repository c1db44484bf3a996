// The module list: one record for every loaded module that the framework knows, and where each
// takes its resources from.
//
// A module is known by its instance, the address at which the OS loaded it (the start of its
// ELF header). A package registers its record when the OS loads it and unregisters it when
// the OS unloads it; the record must stay valid in between.
#pragma once

#include <vector>

#include <skylark/Export.h>

namespace skylark {

using HINSTANCE = const void*;

struct TLibModule {
  TLibModule* Next = nullptr;  // the framework's list; set by RegisterModule
  HINSTANCE Instance = nullptr;
  HINSTANCE CodeInstance = nullptr;  // zero on Linux: code and data are in the module itself
  HINSTANCE DataInstance = nullptr;
  // Where the module's resources come from: a language resource module, or the module itself.
  HINSTANCE ResInstance = nullptr;
};

// Enters `module` into the list (first), or does nothing when it is in it already.
SKYLARK_API void RegisterModule(TLibModule* module);
// Takes `module` out of the list; does nothing when it is not in it.
SKYLARK_API void UnregisterModule(TLibModule* module);
// The record of the module loaded at `instance`, or null.
SKYLARK_API const TLibModule* FindModule(HINSTANCE instance);

// The instance of the module whose code or data holds `address`, or null.
SKYLARK_API HINSTANCE ModuleOfAddress(const void* address);
// Where the resources of the module loaded at `instance` come from: the ResInstance of its
// record, or the module itself when it registered none.
SKYLARK_API HINSTANCE FindResourceHInstance(HINSTANCE instance);

}  // namespace skylark
