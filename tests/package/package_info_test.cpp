/*
 * Checks the package information at three levels: what the loaded package itself holds, how the
 * reader refuses damaged bytes, and how a unit table is started and stopped. The first test reads
 * through the fixture's Instance, while the other tests build their input in memory. The unit
 * functions share the log gRan, which must be cleared before PackageLoad so that it holds one load
 * and the unload that follows.
 */
#include <skylark/packages/PackageInfo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <skylark/core/Exception.h>
#include <skylark/packages/Packages.h>
#include "tests/package/PackageFixture.h"

namespace skylark {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using PackageInformation = test::LoadedPackage;

TEST_F(PackageInformation, NamesTheRequiredPackageAndTheFourUnitsInOrder) {
  TPackageInfo info = GetPackageInfo(Instance);
  EXPECT_EQ(info.Flags, pfPackageModule | pfNeverBuild);  // neither design-only nor run-only
  ASSERT_EQ(info.Requires.size(), 1u);
  EXPECT_EQ(info.Requires[0].Name, kRunTimePackageName);
  const std::uint8_t none = 0;
  EXPECT_THAT(
      info.Contains,
      ElementsAre(TPackageUnitInfo{"SkylarkMulticast", ufMainUnit | ufPackageUnit,
                                   PackageNameHash("SkylarkMulticast")},
                  TPackageUnitInfo{"Platform", ufImplicitUnit, PackageNameHash("Platform")},
                  TPackageUnitInfo{"SysInit", none, PackageNameHash("SysInit")},
                  TPackageUnitInfo{"MulticastSocket", none, PackageNameHash("MulticastSocket")}));
}

TEST(PackageInfo, TheHashIgnoresCaseAndTellsNamesApart) {
  EXPECT_EQ(PackageNameHash("MulticastSocket"), PackageNameHash("MULTICASTSOCKET"));
  EXPECT_NE(PackageNameHash("SysInit"), PackageNameHash("System"));
  EXPECT_EQ(PackageNameHash(""), 0);
}

TEST(PackageInfo, DamagedBytesAreRefusedWithWhatIsWrong) {
  TPackageInfo info;
  info.Flags = pfPackageModule;
  info.Requires = {{"skylark_rtl"}};
  info.Contains = {{"Pkg", ufMainUnit | ufPackageUnit}};
  const String good = WritePackageInfo(info);
  // Proves that the untouched bytes can be read, so each refusal below comes from the damage done
  // to them.
  ASSERT_EQ(ReadPackageInfo(good).Contains[0].Name, "Pkg");

  String badHash = good;
  badHash[8] ^= 1;  // the required package's hash
  // The flags take bytes 0 to 3, the count 4 to 7 and the hash byte 8, so a zero put in at 9 ends
  // the first name before it has a character.
  String emptyName = good.substr(0, 9) + String(1, '\0') + good.substr(9);
  struct Case {
    String Bytes, Why;
  } cases[] = {
      {"", "the flags is cut short"},
      {good.substr(0, good.size() - 1), "has no end"},
      {good + "x", "bytes follow the last unit"},
      {badHash, "the hash of skylark_rtl does not match its name"},
      {String("\1\0\0\0\xff\xff\xff\xff", 8), "the count of required packages is too large"},
      {emptyName, "is empty"},
  };
  for (const Case& c : cases) {
    try {
      ReadPackageInfo(c.Bytes);
      ADD_FAILURE() << "read: " << c.Why;
    } catch (const Exception& e) {
      EXPECT_THAT(e.Message(), HasSubstr("Package information is damaged: "));
      EXPECT_THAT(e.Message(), HasSubstr(c.Why));
    }
  }
}

// A unit table of our own, whose units record what runs.
std::vector<std::string> gRan;
// Each number makes a function of its own, whose address can stand in a table entry. Logging comes
// before the throw, so the failed start of unit 3 still shows in gRan.
template <int I>
void Init() {
  gRan.push_back("init" + std::to_string(I));
  if (I == 3) throw std::runtime_error("unit 3 cannot start");
}
template <int I>
void Fini() {
  gRan.push_back("fini" + std::to_string(I));
  if (I == 1) throw std::runtime_error("unit 1 cannot stop");
}
std::int32_t NoCount() {
  return 0;
}

// The null Init of u2 is passed over, but the unit still counts as begun, so the throw in u3
// leaves Initialized at 3. Unloading goes down from there through u3, u2 and u1; u4 never began,
// so neither of its functions runs.
TEST(UnitTable, ForwardsThenBackwardsOverTheUnitsBegunTheFailingOneToo) {
  const TUnitEntry units[] = {{"u1", &Init<1>, &Fini<1>, &NoCount},
                              {"u2", nullptr, &Fini<2>, &NoCount},
                              {"u3", &Init<3>, &Fini<3>, &NoCount},
                              {"u4", &Init<4>, &Fini<4>, &NoCount}};
  TPackageInfoTable table{4, units, 0};
  gRan.clear();
  EXPECT_THROW(PackageLoad(table), std::runtime_error);
  EXPECT_EQ(table.Initialized, 3);
  // Every begun unit is finalized, even after one fails; the failure comes out at the end.
  try {
    PackageUnload(table);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unit 1 cannot stop");
  }
  EXPECT_EQ(table.Initialized, 0);
  EXPECT_THAT(gRan, ElementsAre("init1", "init3", "fini3", "fini2", "fini1"));
}

}  // namespace
}  // namespace skylark
