/*
 * Reads the package's resources as raw bytes and checks them field by field against their binary
 * layouts, then checks how the user's language selects a second module beside the package. The
 * layout tests use the package that the fixture loaded and fetch fields by byte offset through the
 * small helpers. The language tests put a test::Language in place first, because both LoadPackage
 * and UserResourceLanguage depend on it.
 */
#include <skylark/packages/Resources.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <skylark/packages/Modules.h>
#include <skylark/packages/VersionInfo.h>
#include "tests/package/PackageFixture.h"

namespace skylark {
namespace {

using test::IsLoaded;
using test::PackageFile;
using testing::HasSubstr;

// Copies instead of casting, because a field may lie at an unaligned address. The value comes out
// in the machine's byte order, so the expected numbers hold on a little-endian one. The caller
// must make sure that four bytes are there from `at` on.
std::uint32_t U32(std::string_view b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t U16(std::string_view b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
std::int32_t I32(std::string_view b, std::size_t at) {
  return static_cast<std::int32_t>(U32(b, at));
}

// The header of a device-independent bitmap: size, width, height, planes, bits, compression,
// colours used.
void ExpectInfoHeader(std::string_view b, std::size_t at, std::int32_t height, int bits,
                      std::uint32_t colours) {
  // The first field is the header's own length, which is why the colour table is looked for 40
  // bytes further on.
  EXPECT_EQ(U32(b, at), 40u);
  EXPECT_EQ(I32(b, at + 4), 32);
  EXPECT_EQ(I32(b, at + 8), height);
  EXPECT_EQ(U16(b, at + 12), 1);
  EXPECT_EQ(U16(b, at + 14), bits);
  EXPECT_EQ(U32(b, at + 16), 0u) << "compressed";
  EXPECT_EQ(U32(b, at + 32), colours);
}

// Keeps the first byte of each pair, which is right for little-endian ASCII text only. An odd last
// byte is dropped, and a terminating zero stays in the result as a zero character.
std::string Utf16ToAscii(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i]);
  return text;
}

using Resources = test::LoadedPackage;

TEST_F(Resources, TheGlyphIsA32By32BitmapOf256ColoursIn2088Bytes) {
  auto glyph = FindModuleResource(Instance, RT_BITMAP, "TMULTICASTSOCKET", LANG_CHINESE_PRC);
  ASSERT_TRUE(glyph);
  // 40 bytes of header, 256 colours of 4 bytes (1024) and 32 x 32 pixels of one byte (1024) make
  // 2088.
  ASSERT_EQ(glyph->size(), 2088u);
  ExpectInfoHeader(*glyph, 0, 32, 8, 256);
  EXPECT_EQ(U32(*glyph, 20), 1024u);  // image size
  // The ground is black: the corner pixel's colour (rows bottom first, after the table).
  auto corner = static_cast<unsigned char>((*glyph)[40 + 1024]);
  // The pixel is an index into the colour table: index 3, for example, would be read at 40 + 12.
  EXPECT_EQ(U32(*glyph, 40 + 4 * corner), 0u);
  // Found by the class name in any case, in the package's language.
  EXPECT_TRUE(FindResource(Instance, "bitmap", "TMulticastSocket"));
}

TEST_F(Resources, TheIconIsOne32By32ImageOf16ColoursOnTeal) {
  auto icon = FindModuleResource(Instance, RT_ICON, "MAINICON", LANG_CHINESE_PRC);
  ASSERT_TRUE(icon);
  // The 6-byte directory and its single 16-byte entry make 22 bytes, which the reads below rely
  // on.
  ASSERT_GE(icon->size(), 22u);
  EXPECT_EQ(U16(*icon, 0), 0);  // reserved
  EXPECT_EQ(U16(*icon, 2), 1);  // an icon
  EXPECT_EQ(U16(*icon, 4), 1);  // one image
  EXPECT_EQ(static_cast<unsigned char>((*icon)[6]), 32);
  EXPECT_EQ(static_cast<unsigned char>((*icon)[7]), 32);
  EXPECT_EQ(static_cast<unsigned char>((*icon)[8]), 16);
  EXPECT_EQ(U16(*icon, 12), 4);
  const std::uint32_t size = U32(*icon, 14), offset = U32(*icon, 18);
  ASSERT_EQ(offset + size, icon->size());
  // Header (height counts the mask too), 16 colours, 4-bit pixels, 1-bit mask.
  EXPECT_EQ(size, 40u + 64 + 512 + 128);
  // The height of 64 is 32 picture rows and 32 mask rows. A picture row takes 16 bytes and a mask
  // row 4, which gives the 512 and the 128 in the sum above.
  ExpectInfoHeader(*icon, offset, 64, 4, 16);
  // One byte holds two pixels with the left one in the high four bits, so the shift leaves the
  // corner's colour index.
  auto corner = static_cast<unsigned char>((*icon)[offset + 40 + 64]) >> 4;
  EXPECT_EQ(U32(*icon, offset + 40 + 4 * corner), 0x00008080u);  // teal: bytes B 128, G 128, R 0, 0
}

TEST_F(Resources, TheVersionIs1000InLanguage2052WithCodePage936) {
  auto bytes = FindModuleResource(Instance, RT_VERSION, "1", LANG_CHINESE_PRC);
  ASSERT_TRUE(bytes);
  TVersionInfo version = ReadVersionInfo(*bytes);
  EXPECT_EQ(VersionText(version.FileVersion), "1.0.0.0");
  EXPECT_EQ(VersionText(version.ProductVersion), "1.0.0.0");
  EXPECT_EQ(version.Language, 2052);
  EXPECT_EQ(version.CodePage, 936);
  ASSERT_NE(version.Text("FileVersion"), nullptr);
  EXPECT_EQ(*version.Text("FileVersion"), "1.0.0.0");
  EXPECT_EQ(*version.Text("ProductVersion"), "1.0.0.0");
  for (const char* empty : {"CompanyName", "ProductName", "FileDescription", "LegalCopyright"}) {
    ASSERT_NE(version.Text(empty), nullptr) << empty;
    EXPECT_EQ(*version.Text(empty), "") << empty;
  }
}

TEST_F(Resources, TheDescriptionIsZeroTerminatedUtf16AndTheOptionsRepeatIt) {
  auto description = FindModuleResource(Instance, RT_RCDATA, "DESCRIPTION");
  ASSERT_TRUE(description);
  ASSERT_GE(description->size(), 2u);
  ASSERT_EQ(description->size() % 2, 0u);
  // The length has to be given, since a view made from the literal alone would end at its first
  // zero and be empty.
  EXPECT_EQ(description->substr(description->size() - 2), std::string_view("\0\0", 2));
  std::string text = Utf16ToAscii(description->substr(0, description->size() - 2));
  EXPECT_THAT(text, HasSubstr("TMulticastSocket"));
  auto options = FindModuleResource(Instance, RT_RCDATA, "PACKAGEOPTIONS");
  ASSERT_TRUE(options);
  EXPECT_THAT(std::string(*options), HasSubstr("Description=" + text));
}

TEST(ResourceModule, OneBesideThePackageWinsAndIsReleasedAtUnload) {
  // Must come before LoadPackage, because the language module is already in place when that call
  // returns.
  test::Language german("de_DE.UTF-8");
  HINSTANCE package = LoadPackage(PackageFile());
  const TLibModule* module = FindModule(package);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(module->ResInstance, package);
  const std::string languageModule = PackageFile() + ".de";
  EXPECT_TRUE(IsLoaded(languageModule));
  auto description = FindModuleResource(package, RT_RCDATA, "DESCRIPTION");
  ASSERT_TRUE(description);
  // The resource includes its terminating zero; c_str() makes the comparison stop there, where the
  // whole string would be one character too long.
  EXPECT_EQ(Utf16ToAscii(*description).c_str(), std::string("Skylark Multicast, deutsch"));
  // What it does not hold still comes from the package.
  EXPECT_TRUE(FindModuleResource(package, RT_BITMAP, "TMULTICASTSOCKET"));
  UnloadPackage(package);
  EXPECT_FALSE(IsLoaded(languageModule));
}

// The language becomes the ending of a file name beside the package. A modifier may be dropped, as
// sr_RS@latin gives sr_RS, but a setting with a path in it must give no language at all:
// de_DE/../x is not shortened to de_DE.
TEST(ResourceModule, TheLanguageSettingCannotReachOutsideThePackagesFolder) {
  struct Case {
    const char* Setting;
    std::optional<String> Language;
  } cases[] = {
      {"de_DE.UTF-8", "de_DE"},     {"de", "de"},
      {"es_419", "es_419"},         {"sr_RS@latin", "sr_RS"},
      {"C", std::nullopt},          {"POSIX", std::nullopt},
      {"C.UTF-8", std::nullopt},    {"../../tmp/x", std::nullopt},
      {"de_DE/../x", std::nullopt}, {"DE", std::nullopt},
      {"deutsch", std::nullopt},
  };
  for (const Case& c : cases) {
    test::Language setting(c.Setting);
    EXPECT_EQ(UserResourceLanguage(), c.Language) << c.Setting;
  }
}

}  // namespace
}  // namespace skylark
