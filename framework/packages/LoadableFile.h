// Whether a file may be handed to the dynamic loader. The loader maps a library's segments
// without comparing them with the file's size, and touching a page past the end of the file
// raises SIGBUS: a cut file would end the process instead of being refused.
#pragma once

#include <optional>

#include <skylark/core/String.h>

namespace skylark {

// Why the file at `path` must not be loaded as code, a phrase ("the file is empty", "its
// segment 2 ends at byte 61440 of a file of 20000 bytes", "it is a FIFO, not a regular file"),
// or none when it is a regular file, an ELF shared object of this machine's class, byte order
// and machine type whose headers and segments all lie inside the file. Never waits on a FIFO
// or a device: what is not a regular file is refused unopened. The fast first check: the rest
// only loading can tell, which a trial load (TrialLoad.h) does where a crash is harmless.
std::optional<String> WhyNotLoadable(const String& path);

}  // namespace skylark
