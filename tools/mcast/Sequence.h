// The sequence number that `mcast send --seq` puts in front of a datagram ("#42 "), which
// `mcast listen` counts gaps by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcast {

std::optional<std::uint64_t> SequenceNumber(std::string_view payload);
std::string WithSequence(std::uint64_t n, std::string_view payload);

}  // namespace mcast
