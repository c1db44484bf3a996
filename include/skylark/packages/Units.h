// Units whose initialization and finalization only count their calls, as the unit tables of
// packages list them, and the framework's own units of that kind.
#pragma once

#include <cstdint>

#include <skylark/Export.h>
#include <skylark/packages/Packages.h>

namespace skylark {

// One counter per `Unit` tag type: the initializations not yet matched by a finalization.
// Like every unit's, the procedures run one at a time, at load and unload.
template <class Unit>
struct TCountingUnit {
  static void Initialization() { ++FCount; }
  static void Finalization() { --FCount; }
  static std::int32_t CallCount() { return FCount; }
  static TUnitEntry Entry(const char* name) {
    return {name, &Initialization, &Finalization, &CallCount};
  }

 private:
  static inline std::int32_t FCount = 0;
};

// The framework's units on which a component's code builds, in their start-up order: System
// (strings and exceptions), TypInfo (published properties), Classes (components, threads,
// string lists, the class registry), and the package support that loads them. Their
// procedures live in the run-time library; the framework needs no start-up of its own, so
// they only count.
SKYLARK_API TUnitEntry SystemUnit();
SKYLARK_API TUnitEntry TypInfoUnit();
SKYLARK_API TUnitEntry ClassesUnit();

}  // namespace skylark
