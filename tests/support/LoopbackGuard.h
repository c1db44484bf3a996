// The network guard of the test build: no test may send anywhere but loopback.
//
// Outside a private network namespace (one that holds only "lo" and links whose names begin
// with "skyt", which the tests create themselves) every address that a socket binds to, sends
// from, joins on or sends to must be a loopback address; the wildcard address and a group's
// are allowed for a bind only (a socket bound to a group only receives, and the interface of
// its join is checked). Anything else is refused with a message on stderr that says why.
#pragma once

#include <netinet/in.h>

#include <string>

namespace skylark::test {

// True when this process runs in a network namespace that has only loopback and test links.
bool InPrivateNamespace();
// Whether `address` (network byte order) may be used for `what`; prints the refusal if not.
bool GuardAllows(in_addr_t address, const char* what, bool wildcardOk = false);
// The same for an IPv6 address: ::1 (and, with `wildcardOk`, ::) outside a private namespace.
bool GuardAllows6(const in6_addr& address, const char* what, bool wildcardOk = false);
// Whether the interface of index `index` may carry `what` (an IPv6 join or multicast send,
// which name the interface by index): the loopback interface, or any in a private namespace.
bool GuardAllowsInterface(unsigned int index, const char* what);

}  // namespace skylark::test
