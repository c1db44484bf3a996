// What the IPv6 tests share: a fresh group and port, a component set up on one end of the veth
// pair, and the kernel's lists of the calling thread's namespace's IPv6 memberships.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <skylark/MulticastSocket.h>

// Runs the body given to test::InVethNamespace, or skips with the reason it could not.
#define SKIP_UNLESS_RAN(cannot)            \
  do {                                     \
    const std::string why = cannot;        \
    if (!why.empty()) GTEST_SKIP() << why; \
  } while (0)

namespace skylark::test {

// A fresh port, and an IPv6 group that follows from it: `prefix` then the port in hex
// ("ff15::1:2a3b").
struct Endpoint6 {
  std::int32_t Port;
  std::string Group;
};
Endpoint6 FreshEndpoint6(const char* prefix = "ff15::1:");

// A component on `local` for `at` (or `group` instead of its group), not yet open.
std::unique_ptr<TMulticastSocket6> Socket6(const std::string& local, const Endpoint6& at,
                                           const std::string& group = "");

// `text` as the kernel's lists write an IPv6 address: 32 hex digits.
std::string Hex32(const std::string& text);

// The groups that igmp6 lists as joined on `interface`, as 32 hex digits each. The calling
// thread's namespace's: /proc/net is the process's first thread's.
std::vector<std::string> Joined(const std::string& interface);

// The source filters that mcfilter6 lists for `group`, sorted: "skyt6a fd6b::2 INC 1 EXC 0".
std::vector<std::string> SourceFilters6(const std::string& group);

// `read` again until it gives `expected` or 2 s pass; its last answer. The kernel lists these
// a page per read and finds its place again by counting, so a read while memberships change can
// pass over a line.
std::vector<std::string> OnceShown(const std::function<std::vector<std::string>()>& read,
                                   const std::vector<std::string>& expected);

bool Has(const std::vector<std::string>& list, const std::string& item);

}  // namespace skylark::test
