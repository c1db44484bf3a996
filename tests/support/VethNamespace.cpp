/*
 * Shell commands build the network, and the body runs in it on a thread made for that one call.
 * InVethNamespace enters a new namespace, gives Shell the optional preparation and then the link
 * set-up, points the socket double at the result and calls the body. A failed unshare or command
 * ends the thread early, leaving its reason for the caller.
 */
#include "tests/support/VethNamespace.h"

#include <net/if.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/SocketDouble.h"

namespace skylark::test {

std::string Shell(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return std::string("cannot run sh: ") + std::strerror(errno);
  std::string said;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, p)) said += chunk;
  const int status = ::pclose(p);
  if (status == 0) return "";
  while (!said.empty() && said.back() == '\n') said.pop_back();
  // A silent failure is told by pclose's raw wait status, not the exit code: `exit 1` gives "exit
  // 256".
  return said.empty() ? command + ": exit " + std::to_string(status) : command + ": " + said;
}

std::string InVethNamespace(const std::function<void(const VethPair&)>& body,
                            const std::string& prepare) {
  std::string cannot;
  std::thread own([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      cannot = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    VethPair net;
    // Addresses of our choosing only (addrgenmode none), usable at once (nodad).
    const std::string make =
        "ip link set lo up && ip link add " + net.A + " type veth peer name " + net.B +
        " && ip link set " + net.A + " addrgenmode none && ip link set " + net.B +
        " addrgenmode none && ip link set " + net.A + " up && ip link set " + net.B +
        " up && ip addr add " + net.AddressA + "/64 dev " + net.A + " nodad && ip addr add " +
        net.AddressB + "/64 dev " + net.B + " nodad && ip addr add fe80::a/64 dev " + net.A +
        " nodad && ip addr add fe80::b/64 dev " + net.B + " nodad";
    if (!prepare.empty()) cannot = Shell(prepare);
    if (cannot.empty()) cannot = Shell(make);
    if (!cannot.empty()) {
      cannot = "cannot make the veth pair for IPv6: " + cannot;
      return;
    }
    net.IndexA = ::if_nametoindex(net.A.c_str());
    net.IndexB = ::if_nametoindex(net.B.c_str());
    auto& d = SocketDouble::Get();
    // The test main's listener faked an empty list; nullopt lets the real links show. The double
    // is shared by the whole process, so both settings outlast this thread.
    d.SetInterfaceAddresses(std::nullopt);
    d.SetHostAddresses6(std::vector<std::string>{});
    body(net);
  });
  // The thread writes `cannot` by reference, so it is read only after the join.
  own.join();
  return cannot;
}

}  // namespace skylark::test
