// Version information, as a module holds it in its resource "1" of type VERSION.
//
// The bytes: "SKVI"; the file version and the product version, four 16-bit numbers each
// (major, minor, release, build); the language and the code page of the texts (16 bits each);
// then the texts as pairs of zero-terminated key and value in that code page, up to the end.
// All integers little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <skylark/Export.h>
#include <skylark/core/String.h>

namespace skylark {

struct SKYLARK_API TVersionInfo {
  std::array<std::uint16_t, 4> FileVersion{};
  std::array<std::uint16_t, 4> ProductVersion{};
  std::uint16_t Language = 0;
  std::uint16_t CodePage = 0;
  std::vector<std::pair<String, String>> Strings;  // in stored order

  // The value of the text `key`, or none when it is not present.
  const String* Text(std::string_view key) const;
};

// "1.0.0.0"
SKYLARK_API String VersionText(const std::array<std::uint16_t, 4>& version);
// Throws Exception saying what is wrong when the bytes are not version information.
SKYLARK_API TVersionInfo ReadVersionInfo(std::string_view bytes);

}  // namespace skylark
