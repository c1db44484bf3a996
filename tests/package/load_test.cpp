#include <skylark/packages/Packages.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <skylark/core/Exception.h>
#include <skylark/packages/Modules.h>
#include "tests/package/PackageFixture.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::IsLoaded;
using test::PackageFile;
using test::SocketDouble;
using testing::ElementsAre;
using testing::HasSubstr;

std::size_t Count(const char* call) {
  return SocketDouble::Get().Calls(call).size();
}

// Runs a package's unit table through wrappers that record each call, and what every unit's
// counter and the socket service had reached when it was made.
struct TraceEntry {
  std::size_t Unit;
  bool Initialization;
  std::vector<std::int32_t> CountsBefore;
  std::size_t StartupsAfter, CleanupsAfter;
};
TPackageInfoTable* gTraced = nullptr;
std::vector<TraceEntry> gTrace;

template <std::size_t I, bool Init>
void Traced() {
  TraceEntry e{I, Init, {}, 0, 0};
  for (std::int32_t u = 0; u < gTraced->UnitCount; ++u)
    e.CountsBefore.push_back(gTraced->Units[u].CallCount());
  const TUnitEntry& unit = gTraced->Units[I];
  if (Init) {
    unit.Initialization();
  } else {
    unit.Finalization();
  }
  e.StartupsAfter = Count("ServiceStartup");
  e.CleanupsAfter = Count("ServiceCleanup");
  gTrace.push_back(e);
}

template <std::size_t... I>
std::vector<TUnitEntry> TracedUnits(std::index_sequence<I...>, std::size_t count) {
  std::vector<TUnitEntry> units{{"", &Traced<I, true>, &Traced<I, false>, nullptr}...};
  units.resize(count);
  return units;
}

using LoadTest = test::LoadedPackage;

TEST_F(LoadTest, TheTableListsTheUnitsInStartUpOrderWithMulticastSocketLast) {
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < Table().UnitCount; ++i) names.push_back(Table().Units[i].Name);
  EXPECT_THAT(
      names, ElementsAre("SysInit", "System", "TypInfo", "Classes", "Platform", "MulticastSocket"));
  // Loading ran each initialization once and started the service once.
  for (std::int32_t i = 0; i < Table().UnitCount; ++i)
    EXPECT_EQ(Table().Units[i].CallCount(), 1) << Table().Units[i].Name;
  EXPECT_EQ(Table().Initialized, Table().UnitCount);
  EXPECT_EQ(Count("ServiceStartup"), 1u);
  EXPECT_EQ(Count("ServiceCleanup"), 0u);
}

TEST_F(LoadTest, InitializationEndsWithTheSocketServiceAndFinalizationBeginsWithIt) {
  TPackageInfoTable& real = Table();
  Call("Finalize");  // back to no unit started, so that the traced run starts from there
  ASSERT_EQ(Count("ServiceCleanup"), 1u);
  SocketDouble::Get().ClearCalls();

  const auto n = static_cast<std::size_t>(real.UnitCount);
  ASSERT_LE(n, 16u);
  std::vector<TUnitEntry> units = TracedUnits(std::make_index_sequence<16>(), n);
  TPackageInfoTable traced{real.UnitCount, units.data(), 0};
  gTraced = &real;
  gTrace.clear();
  PackageLoad(traced);
  PackageUnload(traced);
  Call("Initialize");  // as loaded again, for the unload at the end
  gTraced = nullptr;

  ASSERT_EQ(gTrace.size(), 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const TraceEntry& init = gTrace[i];
    const TraceEntry& fini = gTrace[n + i];
    EXPECT_TRUE(init.Initialization);
    EXPECT_EQ(init.Unit, i);
    EXPECT_FALSE(fini.Initialization);
    EXPECT_EQ(fini.Unit, n - 1 - i);
    // Only the last initialization, and the first finalization, touch the socket service.
    EXPECT_EQ(init.StartupsAfter, i == n - 1 ? 1u : 0u);
    EXPECT_EQ(fini.CleanupsAfter, 1u);
  }
  // When MulticastSocket starts, every other unit has started; when it stops, none has stopped.
  std::vector<std::int32_t> othersStarted(n, 1);
  othersStarted[n - 1] = 0;
  EXPECT_EQ(gTrace[n - 1].CountsBefore, othersStarted);
  EXPECT_EQ(gTrace[n].CountsBefore, std::vector<std::int32_t>(n, 1));
}

TEST_F(LoadTest, TheModuleRecordTakesResourcesFromThePackageWithoutALanguageModule) {
  const TLibModule* module = FindModule(Instance);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->CodeInstance, nullptr);
  EXPECT_EQ(module->DataInstance, nullptr);
  EXPECT_EQ(module->ResInstance, Instance);
  EXPECT_EQ(FindResourceHInstance(Instance), Instance);
}

TEST_F(LoadTest, LoadingAgainCountsAUseAndStartsNothing) {
  HINSTANCE again = LoadPackage(PackageFile());
  EXPECT_EQ(again, Instance);
  EXPECT_EQ(Table().Units[Table().UnitCount - 1].CallCount(), 1);
  UnloadPackage(again);
  EXPECT_TRUE(IsLoaded(PackageFile()));
  EXPECT_EQ(Count("ServiceCleanup"), 0u);
}

TEST(Load, UnloadStopsTheServiceOnceAndLoadAgainWorks) {
  test::Language french("fr_FR.UTF-8");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    SocketDouble::Get().ClearCalls();
    HINSTANCE instance = LoadPackage(PackageFile());
    EXPECT_NE(FindModule(instance), nullptr);
    EXPECT_EQ(Count("ServiceStartup"), 1u);
    UnloadPackage(instance);
    EXPECT_EQ(Count("ServiceCleanup"), 1u);
    EXPECT_FALSE(IsLoaded(PackageFile()));
    EXPECT_EQ(FindModule(instance), nullptr);
  }
}

TEST(Load, AFailingInitializationIsReportedAndThePackageUnloaded) {
  test::Language french("fr_FR.UTF-8");
  SocketDouble::Get().Fail("ServiceStartup");
  try {
    LoadPackage(PackageFile());
    FAIL() << "loaded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot load package " + PackageFile() +
                               ": its initialization failed: Cannot use the socket service!");
  }
  // Refused in its trial load, where the units it began were finalized: nothing of it ran here.
  EXPECT_EQ(Count("ServiceStartup"), 0u);
  EXPECT_EQ(Count("ServiceCleanup"), 0u);
  EXPECT_FALSE(IsLoaded(PackageFile()));
}

// The start of `from`, `length` bytes of it, as a file of its own.
std::string CutCopy(const std::string& from, std::size_t length, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::ofstream(to, std::ios::binary) << bytes;
  return to;
}

// A copy of the package whose last program header says that its segment runs one byte past
// the end of the file, as in a file cut after its table of segments was written; the reason
// that the copy is refused with.
std::string LastSegmentPastTheEnd(const std::string& to, std::string& reason) {
  std::filesystem::copy_file(PackageFile(), to);
  const auto size = std::filesystem::file_size(to);
  std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
  ElfW(Ehdr) header{};
  f.read(reinterpret_cast<char*>(&header), sizeof header);
  const auto at =
      static_cast<std::streamoff>(header.e_phoff + (header.e_phnum - 1u) * sizeof(ElfW(Phdr)));
  ElfW(Phdr) last{};
  f.seekg(at);
  f.read(reinterpret_cast<char*>(&last), sizeof last);
  last.p_filesz = size + 1 - last.p_offset;
  f.seekp(at);
  f.write(reinterpret_cast<const char*>(&last), sizeof last);
  reason = "(it is cut short: its segment " + std::to_string(header.e_phnum - 1) +
           " ends at byte " + std::to_string(size + 1) + " of a file of " + std::to_string(size) +
           " bytes)";
  return to;
}

// A cut file, or one of another machine, would fault inside the loader (SIGBUS, once it
// touches a page past the end of the file) were it not checked before it is loaded as code.
TEST(Load, WhatIsNoPackageIsRefusedWithItsReason) {
  const std::string dir = testing::TempDir() + "/not-packages-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string text = dir + "/not-a-library.so";
  std::ofstream(text) << "plain text\n";
  const std::string otherClass = CutCopy(PackageFile(), 64, dir + "/other-class.so");
  {
    std::fstream f(otherClass, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(EI_CLASS);
    f.put(sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64);
  }
  const std::string failing = PackageFile("failing_package.so");
  const std::string notLoadable = "it is not a shared library that can be loaded ";
  std::string lastSegment;
  const std::string lastSegmentCut = LastSegmentPastTheEnd(dir + "/last-segment.so", lastSegment);
  const std::string finalized = dir + "/finalized";
  setenv("FAILING_PACKAGE_FINALIZED", finalized.c_str(), 1);
  struct Case {
    std::string Path, Reason;
  } cases[] = {
      {text, notLoadable + "(it is no ELF file)"},
      {dir + "/missing.so", notLoadable + "(No such file or directory)"},
      {CutCopy(PackageFile(), 20000, dir + "/cut20000.so"), notLoadable + "(it is cut short: its "},
      {CutCopy(PackageFile(), 1000, dir + "/cut1000.so"), notLoadable + "(it is cut short: its "},
      {CutCopy(PackageFile(), 4096, dir + "/cut4096.so"), notLoadable + "(it is cut short: its "},
      {CutCopy(PackageFile(), 60000, dir + "/cut60000.so"), notLoadable + "(it is cut short: its "},
      {CutCopy(PackageFile(), 0, dir + "/empty.so"), notLoadable + "(the file is empty)"},
      {lastSegmentCut, notLoadable + lastSegment},
      {SKYLARK_TEST_OBJECT_FILE, notLoadable + "(it is an ELF file but no shared library)"},
      {dir, notLoadable + "(it is a directory)"},
      {otherClass,
       notLoadable + (sizeof(void*) == 8 ? "(it is an ELF file of the 32-bit class, not of this "
                                           "machine's 64-bit)"
                                         : "(it is an ELF file of the 64-bit class, not of this "
                                           "machine's 32-bit)")},
      {PackageFile("no_exports.so"), "it is not a package: it does not export Initialize"},
      {PackageFile("SkylarkMulticastUnderTest.so.de"),
       "it is not a package: it does not export Initialize"},
      {failing, "its initialization failed: Cannot use the socket service!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    try {
      LoadPackage(c.Path);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      EXPECT_THAT(e.Message(), HasSubstr("Cannot load package " + c.Path + ": " + c.Reason));
    }
    EXPECT_FALSE(IsLoaded(c.Path));
  }
  EXPECT_TRUE(std::filesystem::exists(finalized));
  unsetenv("FAILING_PACKAGE_FINALIZED");
  EXPECT_THROW(UnloadPackage(&cases), Exception);
  std::filesystem::remove_all(dir);
}

// The package's load hook loads the language module before any code can refuse it: a cut one
// is passed over, and the package's own resources serve.
TEST(Load, ACutLanguageModuleBesideThePackageIsPassedOver) {
  const std::string dir = testing::TempDir() + "/cut-language-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string package = dir + "/SkylarkMulticastUnderTest.so";
  std::filesystem::copy_file(PackageFile(), package);
  CutCopy(PackageFile() + ".de", 3000, package + ".de");
  test::Language german("de_DE.UTF-8");
  HINSTANCE instance = LoadPackage(package);
  const TLibModule* module = FindModule(instance);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->ResInstance, instance);
  EXPECT_FALSE(IsLoaded(package + ".de"));
  UnloadPackage(instance);
  std::filesystem::remove_all(dir);
}

TEST(Load, ANameWithoutAFolderIsTakenFromTheCurrentFolderOnly) {
  // libc is on the library search path, not here: it must not be found by its bare name.
  try {
    LoadPackage("libc.so.6");
    FAIL() << "loaded";
  } catch (const Exception& e) {
    EXPECT_THAT(e.Message(), HasSubstr("it is not a shared library that can be loaded"));
  }
}

}  // namespace
}  // namespace skylark
