// Writing a form's text to its file so that the file stays what it was and a failure never
// leaves a cut text behind.
#pragma once

#include <string>

#include <skylark/core/String.h>

namespace skylark {

// Writes `text` as the whole content of the file at `path`, as SaveFormFile promises
// (FormFile.h): through symbolic links, keeping mode, owner and hard links, the old text kept
// on any failure. Throws Exception "Cannot write form file '<path>': <reason>".
void WriteFormFileText(const std::string& path, const String& text);

}  // namespace skylark
