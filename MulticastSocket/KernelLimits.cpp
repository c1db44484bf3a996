/*
 * Reads one integer from a file under /proc/sys per call and keeps nothing between calls.
 */
#include "MulticastSocket/KernelLimits.h"

#include <fstream>

namespace skylark {
namespace {

std::optional<std::int64_t> Setting(const char* path) {
  std::ifstream in(path);
  std::int64_t value = 0;
  // A file that did not open fails here too.
  if (in >> value) return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> RecvBufLimit() {
  return Setting("/proc/sys/net/core/rmem_max");
}

std::optional<std::int64_t> SourceLimit() {
  return Setting("/proc/sys/net/ipv4/igmp_max_msf");
}

std::optional<std::int64_t> SourceLimit6() {
  return Setting("/proc/sys/net/ipv6/mld_max_msf");
}

}  // namespace skylark
