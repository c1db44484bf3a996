// Packages: shared libraries that the framework loads at run time, whose units it starts and
// stops through their unit table.
//
// A package exports, with C linkage:
//   void Initialize();                      hands its unit table to PackageLoad
//   void Finalize();                        hands its unit table to PackageUnload
//   TPackageInfoTable* GetPackageInfoTable();   its unit table
// and holds the resource "PACKAGEINFO" (see PackageInfo.h). A design-time package also exports
//   void Register();                        enters its component classes on the palette
//
//   HINSTANCE package = LoadPackage("./SkylarkMulticast.so");  // its units are started
//   ...
//   UnloadPackage(package);                                   // stopped, then unloaded
#pragma once

#include <cstdint>

#include <skylark/Export.h>
#include <skylark/core/String.h>
#include <skylark/packages/Modules.h>
#include <skylark/packages/PackageInfo.h>

namespace skylark {

// One unit of a package: its initialization and finalization (either may be null), and the
// count of its initializations not yet matched by a finalization.
struct TUnitEntry {
  const char* Name;
  void (*Initialization)();
  void (*Finalization)();
  std::int32_t (*CallCount)();
};

// The unit table: the units in start-up order. Initialized counts the entries whose
// initialization PackageLoad has begun; only those are finalized.
struct TPackageInfoTable {
  std::int32_t UnitCount;
  const TUnitEntry* Units;
  std::int32_t Initialized;
};

// Runs the initializations from the first entry to the last. An error from one leaves with
// it; the entries begun so far, the failing one too, stay counted for PackageUnload.
SKYLARK_API void PackageLoad(TPackageInfoTable& table);
// Runs the finalizations of the entries begun, from the last to the first. Every one runs;
// the first error, if any, leaves once all have run.
SKYLARK_API void PackageUnload(TPackageInfoTable& table);

// The name under which packages require this run-time library.
inline constexpr const char* kRunTimePackageName = "skylark_rtl";

// Loads the package at `path` (one without a '/' is taken from the current folder, never from
// the library search path), checks its exports and its package information, and runs its
// Initialize. Loading a package that is loaded already counts one more use and runs nothing.
// Throws Exception naming the file and what is wrong; the package is unloaded again then (a
// failed Initialize is followed by Finalize for the units it began).
SKYLARK_API HINSTANCE LoadPackage(const String& path);
// Ends one use of a loaded package; the last takes its classes off the palette and out of the
// class registry, runs Finalize and unloads it. Throws Exception for an instance that
// LoadPackage did not give.
SKYLARK_API void UnloadPackage(HINSTANCE package);
// The package information of the loaded module at `instance`; throws Exception when it has
// none or it is damaged.
SKYLARK_API TPackageInfo GetPackageInfo(HINSTANCE instance);
// The address of an export of a package that LoadPackage loaded, or null.
SKYLARK_API void* GetPackageProcAddress(HINSTANCE package, const char* name);

}  // namespace skylark
