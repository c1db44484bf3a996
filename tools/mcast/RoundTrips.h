// The summary of a set of round-trip times.
#pragma once

#include <optional>
#include <vector>

namespace mcast {

struct RoundTrips {
  double Min, Median, P99, Max;
};
// Nearest rank: each quantile is the smallest time that at least that share of the times
// reach. None for no times.
std::optional<RoundTrips> Summarize(std::vector<double> ms);

}  // namespace mcast
