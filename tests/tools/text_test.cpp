/*
 * Pins down the text helpers, the clock formats and the sequence numbers in front of a message, by
 * exact strings. The time test changes the process's TZ and puts it back, so it must not run
 * beside other code that reads local time.
 */
#include "tools/common/Text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "tools/common/Times.h"
#include "tools/mcast/Sequence.h"

namespace tools {
namespace {

TEST(Text, PrintableUtf8) {
  struct Case {
    // A std::string, because the case with a NUL inside needs its length of 3; a plain C string
    // would end after "a".
    std::string Bytes;
    bool Printable;
  } cases[] = {
      {"hello", true},
      {"tab\tand lines\r\n", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},  // é € 😀
      {"", true},
      {std::string("a\0b", 3), false},
      {"bell\x07", false},
      {"\x7f", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xc2\x85", false},          // a C1 control character
      {"\xff", false},
  };
  // A failure prints the bytes in hex, since many of these cases cannot be read as text.
  for (const auto& c : cases) EXPECT_EQ(IsPrintableUtf8(c.Bytes), c.Printable) << Hex(c.Bytes);
}

TEST(Text, HexOneLineShownCountedAndReasons) {
  EXPECT_EQ(Hex(std::string("\x00\x1f\xff", 3)), "001fff");
  EXPECT_EQ(Hex("ab", true), "61 62");
  EXPECT_EQ(OneLine("a\tb\nc\\"), "a\\tb\\nc\\\\");
  EXPECT_EQ(Shown("py\x1b[31mthon\x7f\n"), "py\\x1b[31mthon\\x7f\\n");
  EXPECT_EQ(Shown("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(Counted(1, "datagram"), "1 datagram");
  EXPECT_EQ(Counted(0, "sender"), "0 senders");
  EXPECT_EQ(Counted(2, "byte"), "2 bytes");
  EXPECT_EQ(Reason(ENOENT), "no such file or directory");
  EXPECT_EQ(Reason(EISDIR), "is a directory");
}

TEST(Times, LocalTimeWithMilliseconds) {
  const char* zone = std::getenv("TZ");
  // Copied, because setenv may invalidate what getenv returned; afterwards the pointer only tells
  // whether TZ was set.
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-12-22 14:03:27.512 UTC.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797948207512));
  EXPECT_EQ(ClockTime(t), "14:03:27.512");
  EXPECT_EQ(IsoTime(t), "2026-12-22T14:03:27.512");
  // One millisecond before the epoch must round down to the second before it; cutting toward zero
  // would give second 0 with -1 ms.
  EXPECT_EQ(IsoTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999");
  if (zone)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace tools

namespace mcast {
namespace {

TEST(Sequence, NumbersInFrontOfTheText) {
  EXPECT_EQ(SequenceNumber(WithSequence(42, "hi")), 42u);
  EXPECT_EQ(SequenceNumber("#7 "), 7u);
  // The blank after the digits is required: "#7 " has a number even with no text behind it, "#12"
  // has none.
  for (const char* none : {"#", "#x 1", "#12", "12 x", "# 1", ""})
    EXPECT_EQ(SequenceNumber(none), std::nullopt) << none;
}

}  // namespace
}  // namespace mcast
