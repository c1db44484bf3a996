// For the library that applications link: loading it is loading the unit. Not part of the
// package, whose unit table runs the unit instead.
#include "MulticastSocket/MulticastSocketUnit.h"

namespace skylark {
namespace {

struct UnitLifetime {
  UnitLifetime() { MulticastSocketUnitInitialization(); }
  ~UnitLifetime() { MulticastSocketUnitFinalization(); }
} gUnit;

}  // namespace
}  // namespace skylark
