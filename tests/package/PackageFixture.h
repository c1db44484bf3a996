// Loading the package under test (linked against the socket double of this program) with the
// user's language chosen by the test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <skylark/packages/Packages.h>

namespace skylark::test {

inline std::string PackageFile(const std::string& name = "SkylarkMulticastUnderTest.so") {
  return std::string(SKYLARK_TEST_PACKAGES) + "/" + name;
}

// Whether the OS holds the library `file` loaded now.
inline bool IsLoaded(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// Sets LC_ALL for the test's life and restores it after.
class Language {
 public:
  explicit Language(const char* value) {
    if (const char* old = std::getenv("LC_ALL")) FOld = old;
    setenv("LC_ALL", value, 1);
  }
  ~Language() {
    if (FOld)
      setenv("LC_ALL", FOld->c_str(), 1);
    else
      unsetenv("LC_ALL");
  }

 private:
  std::optional<std::string> FOld;
};

// The package loaded for one test, in a language that has no resource module beside it.
class LoadedPackage : public testing::Test {
 protected:
  void SetUp() override { Instance = LoadPackage(PackageFile()); }
  void TearDown() override {
    if (Instance != nullptr) UnloadPackage(Instance);
  }
  TPackageInfoTable& Table() const {
    auto get = reinterpret_cast<TPackageInfoTable* (*)()>(
        GetPackageProcAddress(Instance, "GetPackageInfoTable"));
    return *get();
  }
  void Call(const char* name) const {
    reinterpret_cast<void (*)()>(GetPackageProcAddress(Instance, name))();
  }

  Language French{"fr_FR.UTF-8"};
  HINSTANCE Instance = nullptr;
};

}  // namespace skylark::test
