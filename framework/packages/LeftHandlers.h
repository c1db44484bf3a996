// What a package leaves behind once unloaded that would crash the process later: destructors of
// its static objects still registered to run at exit, in code that is no longer there. A
// package whose own clean-up at unload was cut (a damaged dynamic section, a flag of its data
// damaged) leaves them; a trial load makes them run at once, where a crash is harmless.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <skylark/packages/Modules.h>

namespace skylark {

using TAddressRanges = std::vector<std::pair<std::uintptr_t, std::uintptr_t>>;

// Where the writable segments of the module loaded at `instance` lie (its data, where its
// handle for the exit handlers that it registers is): taken while it is loaded.
TAddressRanges WritableRangesOf(HINSTANCE instance);
// Runs now the exit handlers that a module which had its data in `ranges` registered and that
// are still registered.
void RunHandlersLeftIn(const TAddressRanges& ranges);

}  // namespace skylark
