/*
 * Converts package information to and from a flat byte string: flags, then the required packages,
 * then the contained units, each list behind its count. An entry is a one-byte hash and a
 * zero-terminated name, with a flags byte in front for units alone. Reading goes through one
 * cursor that checks bounds before each step, and throws at the first damage instead of returning
 * a partial result.
 */
#include <skylark/packages/PackageInfo.h>

#include <cctype>

#include <skylark/core/Exception.h>

namespace skylark {
namespace {

// Lowest byte first whatever the host's byte order, as U32 reads it: 0x01020304 becomes 04 03 02
// 01.
void PutU32(String& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Holds a view, so the bytes must outlive it. FPos never passes the end, which keeps the
// subtraction in Need from wrapping.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : FBytes(bytes) {}

  std::uint8_t U8(const char* what) {
    Need(1, what);
    return static_cast<std::uint8_t>(FBytes[FPos++]);
  }
  std::uint32_t U32(const char* what) {
    Need(4, what);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value |= std::uint32_t{static_cast<std::uint8_t>(FBytes[FPos++])} << (8 * i);
    return value;
  }
  String Name(const char* what) {
    // FPos moves only after both checks, so a failure gives the byte where the name starts.
    std::size_t end = FBytes.find('\0', FPos);
    if (end == std::string_view::npos) Fail(String("the name of ") + what + " has no end");
    String name(FBytes.substr(FPos, end - FPos));
    if (name.empty()) Fail(String("the name of ") + what + " is empty");
    FPos = end + 1;
    return name;
  }
  bool AtEnd() const { return FPos == FBytes.size(); }
  [[noreturn]] void Fail(const String& why) const {
    throw Exception("Package information is damaged: " + why + " (at byte " + std::to_string(FPos) +
                    ")");
  }

 private:
  void Need(std::size_t count, const char* what) const {
    if (FBytes.size() - FPos < count) Fail(String(what) + " is cut short");
  }
  std::string_view FBytes;
  std::size_t FPos = 0;
};

// Reads in the order WritePackageInfo writes. Without flags, unit.Flags keeps its default.
TPackageUnitInfo ReadName(Reader& in, bool withFlags, const char* what) {
  TPackageUnitInfo unit;
  if (withFlags) unit.Flags = in.U8(what);
  unit.Hash = in.U8(what);
  unit.Name = in.Name(what);
  if (unit.Hash != PackageNameHash(unit.Name))
    in.Fail("the hash of " + unit.Name + " does not match its name");
  return unit;
}

}  // namespace

// Rotates the hash left by one bit, then mixes in the upper-case letter, so case does not count
// but order does: "ab" gives 0x41, then 0x82 ^ 0x42 = 0xC0, while "ba" gives 0xC5.
std::uint8_t PackageNameHash(std::string_view name) {
  std::uint8_t hash = 0;
  for (char c : name) {
    hash = static_cast<std::uint8_t>((hash << 1) | (hash >> 7));
    // The cast comes first because toupper is undefined for negative char values.
    hash ^= static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(c)));
  }
  return hash;
}

String WritePackageInfo(const TPackageInfo& info) {
  String out;
  PutU32(out, info.Flags);
  PutU32(out, static_cast<std::uint32_t>(info.Requires.size()));
  for (const TPackageUnitInfo& p : info.Requires) {
    // The hash is computed from the name; the entry's own Hash field is not used.
    out.push_back(static_cast<char>(PackageNameHash(p.Name)));
    out += p.Name;
    out.push_back('\0');
  }
  PutU32(out, static_cast<std::uint32_t>(info.Contains.size()));
  for (const TPackageUnitInfo& u : info.Contains) {
    out.push_back(static_cast<char>(u.Flags));
    out.push_back(static_cast<char>(PackageNameHash(u.Name)));
    out += u.Name;
    out.push_back('\0');
  }
  return out;
}

TPackageInfo ReadPackageInfo(std::string_view bytes) {
  Reader in(bytes);
  TPackageInfo info;
  info.Flags = in.U32("the flags");
  std::uint32_t required = in.U32("the count of required packages");
  // Each entry takes at least two bytes: a count beyond that is damage, not a reason to
  // reserve memory.
  if (required > bytes.size()) in.Fail("the count of required packages is too large");
  for (std::uint32_t i = 0; i < required; ++i)
    info.Requires.push_back(ReadName(in, false, "a required package"));
  std::uint32_t contains = in.U32("the count of contained units");
  if (contains > bytes.size()) in.Fail("the count of contained units is too large");
  for (std::uint32_t i = 0; i < contains; ++i)
    info.Contains.push_back(ReadName(in, true, "a contained unit"));
  // The last unit must end exactly at the end of the bytes, so a count that is too small is
  // noticed too.
  if (!in.AtEnd()) in.Fail("bytes follow the last unit");
  return info;
}

}  // namespace skylark
