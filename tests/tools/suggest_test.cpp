/*
 * Checks the guess at a mistyped command: first the distance between two words, then the command
 * picked from a list, or none when no command is near enough.
 */
#include "tools/mcast/Suggest.h"

#include <gtest/gtest.h>

namespace mcast {
namespace {

// Two neighbouring letters swapped count as one edit, where plain Levenshtein distance gives 2.
// "kitten" to "sitting" takes 3: k to s, e to i, and a g added.
TEST(Suggest, EditDistance) {
  struct Case {
    const char *A, *B;
    std::size_t Distance;
  } cases[] = {
      {"listen", "listen", 0}, {"lisen", "listen", 1}, {"lsiten", "listen", 1},  // a swap
      {"listne", "listen", 1}, {"", "ping", 4},        {"ping", "", 4},
      {"pnig", "ping", 1},     {"sned", "send", 1},    {"kitten", "sitting", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(EditDistance(c.A, c.B), c.Distance) << c.A << " " << c.B;
}

TEST(Suggest, NearestCommand) {
  const std::vector<std::string> commands = {"listen", "send",  "chat", "echo",
                                             "ping",   "addrs", "demo"};
  // "lis" and "d" are each three edits from their command but begin it; "x" begins none, and an
  // empty word suggests nothing.
  struct Case {
    const char* Word;
    std::optional<std::string> Meant;
  } cases[] = {
      {"lisen", "listen"},
      {"lsiten", "listen"},
      {"snd", "send"},
      {"pnig", "ping"},
      {"ehco", "echo"},
      {"lis", "listen"},
      {"add", "addrs"},
      {"cat", "chat"},
      {"frobnicate", {}},
      {"x", {}},
      {"", {}},
      {"d", "demo"},
  };
  for (const auto& c : cases) EXPECT_EQ(Nearest(c.Word, commands), c.Meant) << c.Word;
}

}  // namespace
}  // namespace mcast
