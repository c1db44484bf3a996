// The adapter source: which network adapters the host has and their hardware addresses.
//
// Adapters are the host's network interfaces, numbered by interface index and enumerated in
// index order. An adapter counts as having a hardware address only when it is 6 bytes long and
// not all zero: the status query fails for loopback (00:00:00:00:00:00), for tunnels and for
// links whose addresses have another length (InfiniBand, IPv6-in-IPv4, ...). Like sockets.h,
// this is a link seam; the test build links a double.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace skylark::sys {

#include "platform/adapters_calls.inc"

}  // namespace skylark::sys
