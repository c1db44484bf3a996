/*
 * Sorts its own vector once, then reads the quantiles by rank.
 */
#include "tools/mcast/RoundTrips.h"

#include <algorithm>
#include <cmath>

namespace mcast {

std::optional<RoundTrips> Summarize(std::vector<double> ms) {
  if (ms.empty()) return std::nullopt;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    // Of 4 times, 0.5 gives rank 2 and 0.99 gives rank 4.
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())));
    return ms[std::max<std::size_t>(rank, 1) - 1];
  };
  return RoundTrips{ms.front(), at(0.5), at(0.99), ms.back()};
}

}  // namespace mcast
