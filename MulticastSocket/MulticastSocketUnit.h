// The MulticastSocket unit as a whole: its initialization and finalization, and the
// registration procedure through which a design environment learns its component class.
//
// Whoever loads the unit runs these: the library that applications link runs them when the OS
// loads and unloads it; the package lists them last in its unit table.
#pragma once

#include <cstdint>

namespace skylark {

// Starts the socket service (throws Exception("Cannot use the socket service!") when it
// cannot), then makes TMulticastSocket known by name.
void MulticastSocketUnitInitialization();
// Forgets the classes by name, then stops the socket service. Never fails.
void MulticastSocketUnitFinalization();
// The unit's initializations not yet matched by a finalization.
std::int32_t MulticastSocketUnitCallCount();

// Enters TMulticastSocket and TMulticastSocket6 on the palette page "Skylark"; registers
// nothing else.
void Register();

}  // namespace skylark
