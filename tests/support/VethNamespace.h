// A network namespace of a test's own with a veth pair in it, for IPv6 multicast, which Linux
// does not carry over the loopback interface.
//
//   const std::string cannot = test::InVethNamespace([](const test::VethPair& net) {
//     TMulticastSocket6 a(nullptr);  // on net.AddressA, skyt6a
//     ...
//   });
//   if (!cannot.empty()) GTEST_SKIP() << cannot;
//
// The body runs on a thread of its own that made the namespace (a namespace belongs to a
// thread; the sockets it makes, and the threads it starts, stay in it), which ends with the
// thread. Both links are up with fixed addresses, usable at once (no duplicate address
// detection): AddressA/AddressB (fd6b::1 and fd6b::2, /64) and the link-local LinkLocalA/B
// with their zones. The double lists the namespace's real interfaces while the body runs; the
// host's name resolves to no IPv6 address.
#pragma once

#include <functional>
#include <string>

namespace skylark::test {

struct VethPair {
  std::string A = "skyt6a";
  std::string B = "skyt6b";
  std::string AddressA = "fd6b::1";
  std::string AddressB = "fd6b::2";
  std::string LinkLocalA = "fe80::a%skyt6a";
  std::string LinkLocalB = "fe80::b%skyt6b";
  unsigned IndexA = 0;
  unsigned IndexB = 0;
};

// Runs `body` in a new namespace with the pair; gives why it could not ("" when it ran).
// `prepare`, when given, is run by sh in the namespace before the pair is made (a sysctl).
std::string InVethNamespace(const std::function<void(const VethPair&)>& body,
                            const std::string& prepare = "");

// `command` run by sh on the calling thread (so in its namespace): "" when it succeeded, else
// what it printed, or its exit status.
std::string Shell(const std::string& command);

}  // namespace skylark::test
