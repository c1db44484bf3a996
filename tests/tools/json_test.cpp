/*
 * Compares the JSON builders' output as whole strings, so key order, spacing and escapes all
 * count. The first test covers the general object and array builders, the second the object made
 * for one received datagram.
 */
#include "tools/common/Json.h"

#include <gtest/gtest.h>

#include "tools/common/DatagramJson.h"
#include "tools/common/Times.h"

namespace tools {
namespace {

TEST(Json, ObjectsKeepTheirOrderAndEveryTextIsValidJson) {
  const std::string object = JsonObject()
                                 .Text("z", "a\"b\\c\n\x01")
                                 .Number("a", -7)
                                 .Flag("m", true)
                                 .Null("n")
                                 .Raw("list", JsonArray({"1", "{\"x\":[]}"}))
                                 .Text("bytes", "caf\xc3\xa9 \xff")
                                 .Done();
  // Bytes that are not UTF-8 become U+FFFD; everything else stays as given.
  EXPECT_EQ(object,
            "{\"z\":\"a\\\"b\\\\c\\n\\u0001\",\"a\":-7,\"m\":true,\"n\":null,"
            "\"list\":[1,{\"x\":[]}],\"bytes\":\"caf\xc3\xa9 \xef\xbf\xbd\"}");
  EXPECT_EQ(JsonTextArray({"a", "\t"}), "[\"a\",\"\\t\"]");
  EXPECT_EQ(JsonArray({}), "[]");
  // Raw text must parse as JSON on its own: a lone brace throws instead of spoiling the object
  // around it.
  EXPECT_THROW(JsonObject().Raw("x", "{"), Json::parse_error);
}

TEST(Json, OneDatagramHasOneShape) {
  const auto at = std::chrono::system_clock::now();
  // Dumped with its quotes from the same instant that the datagrams carry, so the expected text
  // does not depend on when the test runs.
  const std::string time = Json(IsoTime(at)).dump();
  struct Case {
    const char* What;
    std::int32_t Len;
    std::string Bytes;
    // The tail depends on both length and bytes: "hello" with 5 has hex and text, 00 01 ff has hex
    // alone, and "abc" with -1 has hex and the cut flag but no text, though it is printable.
    std::string Tail;  // after "len"
  } cases[] = {
      {"text", 5, "hello", "\"hex\":\"68656c6c6f\",\"text\":\"hello\""},
      {"empty", 0, "", "\"hex\":\"\",\"text\":\"\""},
      {"binary", 3, std::string("\x00\x01\xff", 3), "\"hex\":\"0001ff\""},
      {"cut, printable or not", -1, "abc", "\"hex\":\"616263\",\"cut\":true"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JsonText(DatagramJson({at, "127.0.0.1", 7123, c.Len, c.Bytes})),
              "{\"time\":" + time + ",\"from\":\"127.0.0.1\",\"port\":7123,\"len\":" +
                  std::to_string(c.Len) + "," + c.Tail + "}")
        << c.What;
}

}  // namespace
}  // namespace tools
