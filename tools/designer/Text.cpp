/*
 * Converts resource text and bitmaps into forms that other programs read, and derives upper-case
 * keys and root names. Utf16ToUtf8 decodes code units and hands each code point to PutUtf8, while
 * BmpFile reads and writes little-endian fields through GetU32 and PutU32. The functions share no
 * state.
 */
#include "tools/designer/Text.h"

#include <cctype>
#include <cstdint>

#include <skylark/core/TComponent.h>

namespace designer {
namespace {

// The size of c picks one to four bytes: U+20AC takes the three-byte branch and gives E2 82 AC.
// Surrogates are not tested here, since Utf16ToUtf8 replaces them first.
void PutUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetU32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
  // bits.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(b[at + i])} << (8 * i);
  return v;
}

}  // namespace

std::string Utf16ToUtf8(std::string_view bytes) {
  std::string out;
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                      static_cast<std::uint8_t>(bytes[i + 1]) << 8);
  };
  // An odd byte at the end is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t c = unit(i);
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) < 0xE000) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step of i skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    PutUtf8(out, c);
  }
  return out;
}

std::string BmpFile(std::string_view dib) {
  // Too short for the 40-byte header whose fields are read below, so it is returned unchanged.
  if (dib.size() < 40) return std::string(dib);
  const std::uint32_t headerSize = GetU32(dib, 0);
  const std::uint32_t bits = static_cast<std::uint8_t>(dib[14]);
  std::uint32_t colours = GetU32(dib, 32);
  // A zero colour count at up to 8 bits means a full table. With a 40-byte header and 4 bits that
  // is 16 entries of 4 bytes, so the pixels begin at 14 + 40 + 64 = 118.
  if (colours == 0 && bits <= 8) colours = 1u << bits;
  std::string file = "BM";
  PutU32(file, static_cast<std::uint32_t>(14 + dib.size()));
  PutU32(file, 0);
  PutU32(file, 14 + headerSize + 4 * colours);  // where the pixels begin
  file.append(dib);
  return file;
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string RootNameFor(const std::string& path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  std::string stem = path.substr(path.find_last_of('/') + 1);
  stem = stem.substr(0, stem.find('.'));
  if (!stem.empty()) stem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[0])));
  return skylark::IsValidIdent(stem) ? stem : "DataModule1";
}

}  // namespace designer
