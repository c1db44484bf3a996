/*
 * Parses and builds the prefix, so both functions must keep the same form.
 */
#include "tools/mcast/Sequence.h"

namespace mcast {

std::optional<std::uint64_t> SequenceNumber(std::string_view p) {
  if (p.size() < 3 || p[0] != '#') return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = 1;
  // Takes 20 digits at most; a 21st fails the blank check below.
  for (; i < p.size() && p[i] >= '0' && p[i] <= '9' && i < 21; ++i) n = n * 10 + (p[i] - '0');
  if (i == 1 || i >= p.size() || p[i] != ' ') return std::nullopt;
  return n;
}

std::string WithSequence(std::uint64_t n, std::string_view payload) {
  return "#" + std::to_string(n) + " " + std::string(payload);
}

}  // namespace mcast
