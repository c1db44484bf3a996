/*
 * Picks a candidate in two passes: a unique prefix match wins outright, otherwise the candidates
 * are scored by edit distance.
 */
#include "tools/mcast/Suggest.h"

#include <algorithm>
#include <numeric>

namespace mcast {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: Levenshtein with the swap of two neighbouring letters as one
  // edit, the commonest typing slip ("lsiten"). Three rows suffice.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  // Row 0: j inserts turn an empty prefix of a into j letters of b.
  std::iota(previous.begin(), previous.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    // After both swaps previous is the row just filled and before the one above it; current holds
    // old values that the next round overwrites.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> Nearest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
  if (word.empty()) return std::nullopt;
  std::optional<std::string> prefixed;
  int starts = 0;
  for (const auto& c : candidates)
    if (c.size() > word.size() && c.compare(0, word.size(), word) == 0) prefixed = c, ++starts;
  if (starts == 1) return prefixed;

  std::optional<std::string> best;
  std::size_t bestDistance = 3;
  for (const auto& c : candidates) {
    const std::size_t d = EditDistance(word, c);
    // A two-letter word is allowed one edit only, since two could replace it entirely.
    if (d < bestDistance && d < word.size()) best = c, bestDistance = d;
  }
  return best;
}

}  // namespace mcast
