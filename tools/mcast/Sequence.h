// The sequence number that `mcast send --seq` puts in front of a datagram ("#42 "), which
// `mcast listen` counts gaps by, and the datagrams of mcast send's load mode:
//
//   "#<seq> run=<16 hex digits> " and filler ('.') up to the datagram's size
//
// The run is new for every mcast send, so that two of them on one address and port (one host,
// the same group port) are told apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcast {

std::optional<std::uint64_t> SequenceNumber(std::string_view payload);
std::string WithSequence(std::uint64_t n, std::string_view payload);

// The longest header of a load datagram: the smallest size that every number fits.
constexpr std::size_t kLoadHeader = 43;
// A load datagram of `size` bytes (at least kLoadHeader).
std::string LoadPayload(std::uint64_t seq, std::string_view run, std::size_t size);
// The run of a load datagram, or empty for any other.
std::string_view RunOf(std::string_view payload);
// A new run: 16 hex digits.
std::string NewRun();

}  // namespace mcast
