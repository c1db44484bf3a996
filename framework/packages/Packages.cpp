#include <skylark/packages/Packages.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <skylark/core/Exception.h>
#include <skylark/packages/Palette.h>
#include <skylark/packages/Resources.h>
#include "framework/packages/LeftHandlers.h"
#include "framework/packages/LoadableFile.h"
#include "framework/packages/TrialLoad.h"

namespace skylark {
namespace {

struct LoadedPackage {
  HINSTANCE Instance;
  void* Handle;
  int Uses;
  String PackageUnit;  // the name of its package unit, for the packages that require it
  void (*Finalize)();
  std::pair<dev_t, ino_t> Identity;  // of the file it was loaded from
};

// One load or unload at a time, so that two threads loading one package cannot both run its
// Initialize; recursive for a package whose initialization loads another.
std::recursive_mutex gLoadLock;
// How much of the system loader's message a refusal shows.
constexpr std::size_t kLoaderMessageLength = 300;
std::mutex gLock;  // guards the list, which GetPackageProcAddress reads without a load
std::vector<LoadedPackage> gPackages;

// The system loader's message, which quotes the names in the file as they are: in form
// notation, so that no byte of a crafted file reaches a terminal.
String ErrorText() {
  const char* text = dlerror();
  return text != nullptr ? ShownText(text, kLoaderMessageLength) : "no reason given";
}

HINSTANCE InstanceOf(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  return ModuleOfAddress(map->l_ld);  // the dynamic section lies inside the module
}

// An export of the module itself; dlsym would also find one of its dependencies'.
void* OwnProc(void* handle, HINSTANCE instance, const char* name) {
  void* proc = dlsym(handle, name);
  return proc != nullptr && ModuleOfAddress(proc) == instance ? proc : nullptr;
}

String CurrentMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an error that is not an exception";
  }
}

String PackageUnitOf(const TPackageInfo& info) {
  for (const TPackageUnitInfo& u : info.Contains)
    if (u.Flags & ufPackageUnit) return u.Name;
  return {};
}

}  // namespace

void PackageLoad(TPackageInfoTable& table) {
  while (table.Initialized < table.UnitCount) {
    const TUnitEntry& unit = table.Units[table.Initialized++];
    if (unit.Initialization != nullptr) unit.Initialization();
  }
}

void PackageUnload(TPackageInfoTable& table) {
  std::exception_ptr first;
  while (table.Initialized > 0) {
    const TUnitEntry& unit = table.Units[--table.Initialized];
    try {
      if (unit.Finalization != nullptr) unit.Finalization();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

TPackageInfo GetPackageInfo(HINSTANCE instance) {
  // Always the module's own: a language resource module cannot change what a package is.
  auto bytes = FindResource(instance, RT_RCDATA, "PACKAGEINFO");
  if (!bytes) throw Exception("it holds no package information");
  return ReadPackageInfo(*bytes);
}

// The file's identity: how a package loaded already is known without asking the loader, which
// would read the file's headers to compare it.
std::pair<dev_t, ino_t> IdentityOf(const String& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// A package already loaded from `file`, counted once more; null when there is none.
HINSTANCE CountLoaded(const String& file) {
  const auto identity = IdentityOf(file);
  std::lock_guard lock(gLock);
  for (LoadedPackage& p : gPackages)
    if (identity.second != 0 && p.Identity == identity) {
      ++p.Uses;
      return p.Instance;
    }
  return nullptr;
}

// Loads and starts the package, whose file passed WhyNotLoadable; what is wrong leaves as
// Exception with `fail`'s text.
template <class Fail>
HINSTANCE LoadChecked(const String& file, Fail fail) {
  dlerror();
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    throw fail("it is not a shared library that can be loaded (" + ErrorText() + ")");
  HINSTANCE instance = InstanceOf(handle);
  if (instance == nullptr) {
    dlclose(handle);
    throw fail("the system does not say where it loaded it");
  }
  {
    std::lock_guard lock(gLock);
    for (LoadedPackage& p : gPackages)
      if (p.Instance == instance) {
        ++p.Uses;
        dlclose(handle);  // the first load's handle keeps it
        return instance;
      }
  }
  // Everything that goes wrong from here unloads the library again; the messages are copied
  // first, since an exception's code may lie in the library.
  String why;
  TPackageInfoTable* table = nullptr;
  auto initialize = reinterpret_cast<void (*)()>(OwnProc(handle, instance, "Initialize"));
  auto finalize = reinterpret_cast<void (*)()>(OwnProc(handle, instance, "Finalize"));
  auto getTable =
      reinterpret_cast<TPackageInfoTable* (*)()>(OwnProc(handle, instance, "GetPackageInfoTable"));
  TPackageInfo info;
  const char* missing = initialize == nullptr ? "Initialize"
                        : finalize == nullptr ? "Finalize"
                        : getTable == nullptr ? "GetPackageInfoTable"
                                              : nullptr;
  if (missing != nullptr) {
    why = String("it is not a package: it does not export ") + missing;
  } else if ((table = getTable()) == nullptr || table->UnitCount < 0 ||
             (table->UnitCount > 0 && table->Units == nullptr)) {
    why = "it is not a package: its unit table is damaged";
  } else {
    try {
      info = GetPackageInfo(instance);
      if (!(info.Flags & pfPackageModule)) why = "it is not a package: its information says so";
    } catch (...) {
      why = "it is not a package: " + CurrentMessage();
    }
  }
  for (std::size_t i = 0; why.empty() && i < info.Requires.size(); ++i) {
    const String& required = info.Requires[i].Name;
    if (required == kRunTimePackageName) continue;
    std::lock_guard lock(gLock);
    if (std::none_of(gPackages.begin(), gPackages.end(),
                     [&](const LoadedPackage& p) { return p.PackageUnit == required; }))
      why = "it requires the package " + required + ", which is not loaded";
  }
  if (why.empty()) {
    try {
      initialize();
    } catch (...) {
      why = "its initialization failed: " + CurrentMessage();
      UnRegisterModuleClasses(instance);
      try {
        finalize();
      } catch (...) {
        // The initialization's error is the one to tell.
      }
    }
  }
  if (!why.empty()) {
    dlclose(handle);
    throw fail(why);
  }
  std::lock_guard lock(gLock);
  gPackages.push_back({instance, handle, 1, PackageUnitOf(info), finalize, IdentityOf(file)});
  return instance;
}

// The load lock, except in a trial's child: that holds only the thread that forked it, and the
// lock stays with that thread.
std::unique_lock<std::recursive_mutex> OneAtATime() {
  std::unique_lock oneAtATime(gLoadLock, std::defer_lock);
  if (!InTrial()) oneAtATime.lock();
  return oneAtATime;
}

HINSTANCE LoadPackage(const String& path) {
  const auto oneAtATime = OneAtATime();
  const String file = path.find('/') == String::npos ? "./" + path : path;
  auto fail = [&](const String& why) {
    return Exception("Cannot load package " + ShownText(path, kPathQuoteLength) + ": " + why);
  };
  // Checked before the loader maps it: a cut file would fault once its code is touched.
  if (std::optional<String> why = WhyNotLoadable(file))
    throw fail("it is not a shared library that can be loaded (" + *why + ")");
  if (HINSTANCE loaded = CountLoaded(file)) return loaded;
  // No header check tells every file that the loader or the package's code would crash on
  // (its relocations, its dynamic section, the code that runs when it is loaded or unloaded):
  // it is loaded first in a child process, registered and unloaded there, and loaded here only
  // once all that went cleanly.
  const TTrialOutcome trial = RunTrial([&] {
    HINSTANCE instance = LoadChecked(file, fail);
    // What these raise, a host that registers and unloads the package hears of itself.
    if (auto reg = reinterpret_cast<void (*)()>(GetPackageProcAddress(instance, "Register"))) {
      try {
        reg();
      } catch (...) {
      }
    }
    const TAddressRanges data = WritableRangesOf(instance);
    try {
      UnloadPackage(instance);
    } catch (...) {
    }
    RunHandlersLeftIn(data);
  });
  if (trial.Refused) throw Exception(trial.Why);
  if (!trial.Clean)
    throw fail(trial.Why + " in a trial load; not loaded" +
               (trial.Wrote.empty() ? String() : " (it wrote: " + trial.Wrote + ")"));
  return LoadChecked(file, fail);
}

void UnloadPackage(HINSTANCE package) {
  const auto oneAtATime = OneAtATime();
  LoadedPackage unloading;
  {
    std::lock_guard lock(gLock);
    auto it = std::find_if(gPackages.begin(), gPackages.end(),
                           [&](const LoadedPackage& p) { return p.Instance == package; });
    if (it == gPackages.end()) throw Exception("No package is loaded at that instance");
    if (--it->Uses > 0) return;
    unloading = *it;
    gPackages.erase(it);
  }
  UnRegisterModuleClasses(package);
  String failure;
  try {
    unloading.Finalize();
  } catch (...) {
    failure = CurrentMessage();
  }
  dlclose(unloading.Handle);
  if (!failure.empty())
    throw Exception("The package's finalization failed (it is unloaded): " + failure);
}

void* GetPackageProcAddress(HINSTANCE package, const char* name) {
  std::lock_guard lock(gLock);
  for (const LoadedPackage& p : gPackages)
    if (p.Instance == package) return OwnProc(p.Handle, p.Instance, name);
  return nullptr;
}

}  // namespace skylark
