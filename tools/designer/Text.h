// Conversions that the designer needs for what a package holds and for the names of a form.
#pragma once

#include <string>
#include <string_view>

namespace designer {

// UTF-16 (little-endian, as resources hold it) to UTF-8, up to the first zero; an unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes);
// A BMP file of a bitmap resource (a device-independent bitmap without the file header):
// the 14-byte file header in front of it.
std::string BmpFile(std::string_view dib);
// `text` with its ASCII letters in upper case: how names that compare without regard to case
// are kept as keys, and how a resource is named after its class.
std::string UpperCase(std::string text);
// The root name of a new form stored at `path`: "forms/main.dfm" gives "Main" when that is an
// identifier, else "DataModule1".
std::string RootNameFor(const std::string& path);

}  // namespace designer
