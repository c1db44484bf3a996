// For the library that applications link: loading it is loading the unit. Not part of the
// package, whose unit table runs the unit instead.
#include <skylark/Export.h>
#include "MulticastSocket/MulticastSocketUnit.h"

// The symbol by which a program keeps this library, and so this hook, in its link: the
// object that programs link ahead of the shared library refers to it, and a static link asks
// for it by name (-u), which brings this object out of the archive.
extern "C" {
SKYLARK_API extern const char skylark_multicast_unit;
const char skylark_multicast_unit = 1;
}

namespace skylark {
namespace {

struct UnitLifetime {
  UnitLifetime() { MulticastSocketUnitInitialization(); }
  ~UnitLifetime() { MulticastSocketUnitFinalization(); }
} gUnit;

}  // namespace
}  // namespace skylark
