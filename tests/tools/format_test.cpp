/*
 * Pins the exact results of the mcast text helpers on fixed byte strings: which bytes count as
 * printable UTF-8, how text is escaped, and how a sequence number is read back from a payload. The
 * tests share no state, so they can run alone or in any order.
 */
#include "tools/mcast/Format.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mcast {
namespace {

TEST(Format, PrintableUtf8) {
  struct Case {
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
  for (const auto& c : cases) EXPECT_EQ(IsPrintableUtf8(c.Bytes), c.Printable) << Hex(c.Bytes);
}

TEST(Format, JsonHexAndOneLine) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  // The explicit length keeps the leading zero byte; built from the bare literal, the string would
  // end there and be empty.
  EXPECT_EQ(Hex(std::string("\x00\x1f\xff", 3)), "001fff");
  EXPECT_EQ(Hex("ab", true), "61 62");
  EXPECT_EQ(OneLine("a\tb\nc\\"), "a\\tb\\nc\\\\");
}

TEST(Format, ShownCountedAndReasons) {
  EXPECT_EQ(Shown("py\x1b[31mthon\x7f\n"), "py\\x1b[31mthon\\x7f\\n");
  EXPECT_EQ(Shown("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(Counted(1, "datagram"), "1 datagram");
  EXPECT_EQ(Counted(0, "sender"), "0 senders");
  EXPECT_EQ(Counted(2, "byte"), "2 bytes");
  EXPECT_EQ(Reason(ENOENT), "no such file or directory");
  EXPECT_EQ(Reason(EISDIR), "is a directory");
}

TEST(Format, SequenceNumbers) {
  EXPECT_EQ(SequenceNumber(WithSequence(42, "hi")), 42u);
  EXPECT_EQ(SequenceNumber("#7 "), 7u);
  // A number needs the '#', digits right after it and then a space: "#12" lacks the space and
  // gives nothing, while "#7 " gives 7 with no text behind it.
  for (const char* none : {"#", "#x 1", "#12", "12 x", "# 1", ""})
    EXPECT_EQ(SequenceNumber(none), std::nullopt) << none;
}

}  // namespace
}  // namespace mcast
