#include "tools/mcast/Sequence.h"

#include <algorithm>
#include <cstdio>
#include <random>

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

std::string LoadPayload(std::uint64_t seq, std::string_view run, std::size_t size) {
  std::string bytes = "#" + std::to_string(seq) + " run=" + std::string(run) + " ";
  bytes.resize(std::max(size, bytes.size()), '.');
  return bytes;
}

std::string_view RunOf(std::string_view p) {
  if (!SequenceNumber(p)) return {};
  const auto blank = p.find(' ');
  const std::string_view rest = p.substr(blank + 1);
  constexpr std::string_view kRun = "run=";
  constexpr std::size_t kDigits = 16;
  if (rest.size() < kRun.size() + kDigits || rest.substr(0, kRun.size()) != kRun) return {};
  const std::string_view run = rest.substr(kRun.size(), kDigits);
  for (char c : run)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  if (rest.size() > kRun.size() + kDigits && rest[kRun.size() + kDigits] != ' ') return {};
  return run;
}

std::string NewRun() {
  std::random_device random;
  char run[17];
  std::snprintf(run, sizeof run, "%08x%08x", random(), random());
  return run;
}

}  // namespace mcast
