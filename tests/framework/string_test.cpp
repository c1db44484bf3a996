/*
 * Checks which bytes Trim takes off the ends of a string, and that a TStringList gives each added
 * string the next index and raises on an index outside the list.
 */
#include <skylark/core/String.h>

#include <gtest/gtest.h>

#include <skylark/core/Exception.h>
#include <skylark/core/TStringList.h>

namespace skylark {
namespace {

TEST(Trim, RemovesCodesUpTo32AtBothEndsOnly) {
  // The input with zero bytes states its length, 3, since a plain literal would count as empty.
  struct Case {
    String In, Out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\r\n127.0.0.1\x01 \x1f", "127.0.0.1"},
      {String("\0x\0", 3), "x"},
      {"\x21!\x21", "\x21!\x21"},  // 33 is not a blank
      {"\xa0x\xa0", "\xa0x\xa0"},  // bytes above 127 are not blanks either
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.In), c.Out) << "input: " << c.In;
}

TEST(TStringList, AppendsInOrderAndNamesABadIndex) {
  TStringList list;
  EXPECT_EQ(list.Add("a"), 0);
  EXPECT_EQ(list.Add("b"), 1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0], "a");
  EXPECT_EQ(list.Strings(1), "b");
  try {
    (void)list[2];
    FAIL() << "no error for index 2";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (2)");
  }
  // The lower bound needs its own check.
  EXPECT_THROW((void)list[-1], Exception);
}

}  // namespace
}  // namespace skylark
