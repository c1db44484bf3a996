// The package's unit table: the units whose start-up and shut-down the package runs.
#pragma once

#include <skylark/packages/Packages.h>

namespace skylark::package {

// In start-up order: SysInit, the framework's System, TypInfo and Classes, the Platform unit
// (the sockets and adapter calls), and MulticastSocket last, so that the socket service starts
// after everything it builds on and stops first.
TPackageInfoTable& UnitTable();

}  // namespace skylark::package
