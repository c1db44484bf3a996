/*
 * Decides whether a socket call of a test may go ahead. The cheap checks for loopback, and for the
 * wildcard where the caller permits it, come first; then anything passes in a private namespace,
 * and what is left is reported on stderr and refused. The namespace is examined anew on each such
 * call, so the answer follows links that come and go.
 */
#include "tests/support/LoopbackGuard.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace skylark::test {

bool InPrivateNamespace() {
  struct if_nameindex* names = ::if_nameindex();
  // Without a list nothing shows that the namespace is private, so the stricter rule applies.
  if (names == nullptr) return false;
  bool onlyOurs = true;
  // An entry with index 0 ends the list.
  for (struct if_nameindex* i = names; i->if_index != 0; ++i)
    if (std::strcmp(i->if_name, "lo") != 0 && std::strncmp(i->if_name, "skyt", 4) != 0)
      onlyOurs = false;
  ::if_freenameindex(names);
  return onlyOurs;
}

namespace {

void SayRefused(const char* what, const char* where) {
  std::fprintf(stderr,
               "network guard: refused %s on %s: tests use loopback (127.0.0.1) only, unless they "
               "run in a private network namespace that they made themselves\n",
               what, where);
}

}  // namespace

bool GuardAllows6(const in6_addr& address, const char* what, bool wildcardOk) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  if (wildcardOk && IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
  if (InPrivateNamespace()) return true;
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  SayRefused(what, text);
  return false;
}

bool GuardAllowsInterface(unsigned int index, const char* what) {
  // The name stays empty for index 0 or an unknown one, and the message then leaves out the
  // brackets.
  char name[IF_NAMESIZE] = {};
  if (index != 0 && ::if_indextoname(index, name) != nullptr && std::strcmp(name, "lo") == 0)
    return true;
  if (InPrivateNamespace()) return true;
  const std::string where = "interface " + std::to_string(index) +
                            (name[0] ? std::string(" (") + name + ")" : std::string());
  SayRefused(what, where.c_str());
  return false;
}

bool GuardAllows(in_addr_t address, const char* what, bool wildcardOk) {
  const std::uint32_t host = ntohl(address);
  if ((host >> 24) == 127) return true;
  if (wildcardOk && host == INADDR_ANY) return true;
  if (InPrivateNamespace()) return true;
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  SayRefused(what, text);
  return false;
}

}  // namespace skylark::test
