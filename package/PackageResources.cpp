// The package's resource table: the committed files that the build embeds, and the package
// information.
#include <vector>

#include <skylark/Export.h>
#include <skylark/packages/PackageInfo.h>
#include <skylark/packages/Packages.h>
#include <skylark/packages/Resources.h>

namespace skylark::package {

// Written by the build from the files in package/resources.
extern const TResourceEntry kFileResources[];
extern const std::size_t kFileResourcesCount;

namespace {

TPackageInfo Information() {
  TPackageInfo info;
  info.Flags = pfPackageModule | pfNeverBuild;  // neither design-only nor run-only
  info.Requires = {{kRunTimePackageName}};
  info.Contains = {{"SkylarkMulticast", ufMainUnit | ufPackageUnit},
                   {"Platform", ufImplicitUnit},
                   {"SysInit"},
                   {"MulticastSocket"}};
  return info;
}

const String kPackageInfo = WritePackageInfo(Information());

std::vector<TResourceEntry> Entries() {
  std::vector<TResourceEntry> entries(kFileResources, kFileResources + kFileResourcesCount);
  entries.push_back({RT_RCDATA, "PACKAGEINFO", LANG_NEUTRAL,
                     reinterpret_cast<const unsigned char*>(kPackageInfo.data()),
                     kPackageInfo.size()});
  return entries;
}

const std::vector<TResourceEntry> kEntries = Entries();

}  // namespace
}  // namespace skylark::package

extern "C" SKYLARK_API const skylark::TResourceTable SkylarkResources;
const skylark::TResourceTable SkylarkResources{skylark::package::kEntries.size(),
                                               skylark::package::kEntries.data()};
