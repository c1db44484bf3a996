// The command that a mistyped word most likely meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcast {

// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The candidate that `word` most likely stands for: the only one that begins with it, else the
// nearest within two edits (and fewer edits than `word` has letters). None when nothing is
// that close; the first of equally near candidates.
std::optional<std::string> Nearest(std::string_view word,
                                   const std::vector<std::string>& candidates);

}  // namespace mcast
