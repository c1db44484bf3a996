/*
 * Decodes version bytes in one forward pass: the fixed head is checked and read by offset, then
 * texts are taken in pairs until the bytes run out.
 */
#include <skylark/packages/VersionInfo.h>

#include <skylark/core/Exception.h>

namespace skylark {

// The first of duplicate keys wins; the pointer leads into Strings and may dangle once that vector
// changes.
const String* TVersionInfo::Text(std::string_view key) const {
  for (const auto& [k, v] : Strings)
    if (k == key) return &v;
  return nullptr;
}

String VersionText(const std::array<std::uint16_t, 4>& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
         std::to_string(version[2]) + "." + std::to_string(version[3]);
}

TVersionInfo ReadVersionInfo(std::string_view bytes) {
  constexpr std::size_t kFixed = 4 + 10 * 2;
  if (bytes.size() < kFixed || bytes.substr(0, 4) != "SKVI")
    throw Exception("Version information is damaged: it does not begin with its fixed part");
  // Through uint8_t, so that a byte above 0x7F is not sign-extended: bytes 04 08 give 0x0804, or
  // 2052.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      static_cast<std::uint8_t>(bytes[at + 1]) << 8);
  };
  TVersionInfo info;
  for (std::size_t i = 0; i < 4; ++i) {
    info.FileVersion[i] = u16(4 + 2 * i);
    info.ProductVersion[i] = u16(12 + 2 * i);
  }
  info.Language = u16(20);
  info.CodePage = u16(22);
  std::size_t pos = kFixed;
  auto next = [&]() {
    std::size_t end = bytes.find('\0', pos);
    if (end == std::string_view::npos)
      throw Exception("Version information is damaged: a text has no end (at byte " +
                      std::to_string(pos) + ")");
    String text(bytes.substr(pos, end - pos));
    pos = end + 1;
    return text;
  };
  while (pos < bytes.size()) {
    String key = next();
    // A last key without a value leaves pos at the end, where next finds no zero and throws.
    String value = next();
    info.Strings.emplace_back(std::move(key), std::move(value));
  }
  return info;
}

}  // namespace skylark
