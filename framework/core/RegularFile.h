// Opening a file that must be a regular one (a form, a package, a language module) without
// ever waiting on it: opening a FIFO for reading waits for a writer, and a device may never
// end, so anything else is refused unopened, saying what it is.
#pragma once

#include <sys/types.h>

#include <skylark/core/String.h>

namespace skylark {

// What a file of `mode` is, for a message: "a directory", "a FIFO", "a character device",
// "a block device", "a socket", "a symbolic link", "a regular file", or "a file of an unknown
// type".
String FileKindText(mode_t mode);

// Opens `path` with `flags` (O_RDONLY or O_RDWR; O_CLOEXEC is added) when it is a regular
// file: checked before the open, and again on the descriptor, since the path may name
// something else by then. Returns the descriptor, or -1 with `why` set: the system's message,
// or "it is a FIFO, not a regular file" ("it is a directory" for a directory).
int OpenRegularFile(const String& path, int flags, String& why);

}  // namespace skylark
