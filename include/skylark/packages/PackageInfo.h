// The package information: what a package requires and contains, as the loader reads it from
// the package's resource "PACKAGEINFO" (type RCDATA) before it runs any of the package's code.
//
// The bytes, all integers little-endian: the flags (32 bits); the count of required packages
// (32 bits) and for each its name hash (8 bits) and zero-terminated name; the count of
// contained units (32 bits) and for each its unit flags (8 bits), name hash (8 bits) and
// zero-terminated name.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <skylark/Export.h>
#include <skylark/core/String.h>

namespace skylark {

// Package flags.
inline constexpr std::uint32_t pfPackageModule = 0x01;
inline constexpr std::uint32_t pfNeverBuild = 0x02;
inline constexpr std::uint32_t pfDesignOnly = 0x04;
inline constexpr std::uint32_t pfRunOnly = 0x08;

// Unit flags.
inline constexpr std::uint8_t ufMainUnit = 0x01;
inline constexpr std::uint8_t ufPackageUnit = 0x02;
inline constexpr std::uint8_t ufImplicitUnit = 0x04;  // no required package provides it

struct TPackageUnitInfo {
  String Name;
  std::uint8_t Flags = 0;
  std::uint8_t Hash = 0;
  friend bool operator==(const TPackageUnitInfo&, const TPackageUnitInfo&) = default;
};

struct TPackageInfo {
  std::uint32_t Flags = 0;
  std::vector<TPackageUnitInfo> Requires;  // Flags unused
  std::vector<TPackageUnitInfo> Contains;
};

// The one-byte hash stored with each name: over the name's letters without regard to case,
// rotate left by one bit, then exclusive-or the upper-case character.
SKYLARK_API std::uint8_t PackageNameHash(std::string_view name);

// The bytes of the resource; each name's hash is computed, whatever Hash holds.
SKYLARK_API String WritePackageInfo(const TPackageInfo& info);
// Reads the bytes; throws Exception saying what is wrong when they are cut short, carry
// trailing bytes, an empty name or a hash that does not match its name.
SKYLARK_API TPackageInfo ReadPackageInfo(std::string_view bytes);

}  // namespace skylark
