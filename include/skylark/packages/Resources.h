// Resources: named blocks of bytes embedded in a module, found by type, name and language, and
// language resource modules that replace a module's resources with those of the user's
// language.
//
// A module holds resources by exporting, with C linkage, a TResourceTable named
// SkylarkResources (kResourceTableSymbol). A language resource module is a shared library that
// holds only such a table; it lies beside the module it serves, named after it with the
// language appended: "libfoo.so.zh_CN", then "libfoo.so.zh".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <skylark/Export.h>
#include <skylark/core/String.h>
#include <skylark/packages/Modules.h>

namespace skylark {

// Resource types, by the names the framework gives them.
inline constexpr const char* RT_BITMAP = "BITMAP";
inline constexpr const char* RT_ICON = "ICON";  // a whole icon file: the icon group with its images
inline constexpr const char* RT_RCDATA = "RCDATA";
inline constexpr const char* RT_VERSION = "VERSION";

inline constexpr std::uint16_t LANG_NEUTRAL = 0;
inline constexpr std::uint16_t LANG_CHINESE_PRC = 2052;

struct TResourceEntry {
  const char* Type;
  const char* Name;
  std::uint16_t Language;
  const unsigned char* Data;
  std::size_t Size;
};

struct TResourceTable {
  std::size_t Count;
  const TResourceEntry* Entries;
};

inline constexpr const char* kResourceTableSymbol = "SkylarkResources";

// The resource `type`/`name` (names compare without regard to case) of the module loaded at
// `instance`: of `language` when it has one, else its language-neutral one, else any. None
// when the module holds no such resource or no resource table at all.
SKYLARK_API std::optional<std::string_view> FindResource(HINSTANCE instance, const String& type,
                                                         const String& name,
                                                         std::uint16_t language = LANG_NEUTRAL);
// The same, looked up first where the module's resources come from (its language resource
// module), then in the module itself.
SKYLARK_API std::optional<std::string_view> FindModuleResource(
    HINSTANCE instance, const String& type, const String& name,
    std::uint16_t language = LANG_NEUTRAL);

// The user's language for resources: the first of LC_ALL, LC_MESSAGES and LANG that is set,
// without its code set and modifier ("zh_CN" from "zh_CN.UTF-8"). None for "C", "POSIX", or a
// setting that is not a language name: it becomes part of a file name, so nothing else passes.
SKYLARK_API std::optional<String> UserResourceLanguage();
// Loads the language resource module for the module file `moduleFileName` (a full path), for
// the user's language: "<file>.<ll_CC>" first, then "<file>.<ll>". Null when there is none,
// which is no error: the module's own resources serve then.
SKYLARK_API HINSTANCE LoadResourceModule(const String& moduleFileName);
// Releases a module that LoadResourceModule loaded; does nothing for any other instance.
SKYLARK_API void FreeResourceModule(HINSTANCE instance);
// The full file name of the module loaded at `instance`; empty when none is loaded there.
SKYLARK_API String GetModuleFileName(HINSTANCE instance);

}  // namespace skylark
