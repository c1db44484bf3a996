#include "package/UnitTable.h"

#include <skylark/packages/Units.h>
#include "MulticastSocket/MulticastSocketUnit.h"

namespace skylark::package {
namespace {

// The package's own units besides MulticastSocket have nothing to start: they only count.
struct SysInit;
struct Platform;

const TUnitEntry kUnits[] = {
    TCountingUnit<SysInit>::Entry("SysInit"),
    SystemUnit(),
    TypInfoUnit(),
    ClassesUnit(),
    TCountingUnit<Platform>::Entry("Platform"),
    {"MulticastSocket", &MulticastSocketUnitInitialization, &MulticastSocketUnitFinalization,
     &MulticastSocketUnitCallCount},
};

TPackageInfoTable gTable{static_cast<std::int32_t>(std::size(kUnits)), kUnits, 0};

}  // namespace

TPackageInfoTable& UnitTable() {
  return gTable;
}

}  // namespace skylark::package
