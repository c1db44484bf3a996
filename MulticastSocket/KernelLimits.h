// What the kernel allows a socket, as its settings say now: the rules and the open's reasons
// name these figures. Asked anew each time (an administrator may change them); none where the
// setting cannot be read (no /proc, or one without it).
#pragma once

#include <cstdint>
#include <optional>

namespace skylark {

// net.core.rmem_max: the most SO_RCVBUF grants, in bytes.
std::optional<std::int64_t> RecvBufLimit();
// net.ipv4.igmp_max_msf: the most sources one socket may join one group from.
std::optional<std::int64_t> SourceLimit();
// net.ipv6.mld_max_msf: the same for an IPv6 group; only the first network namespace has it.
std::optional<std::int64_t> SourceLimit6();

}  // namespace skylark
