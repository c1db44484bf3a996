/*
 * Gives the IPv6 tests their endpoints, their components and readings of the kernel's multicast
 * state. A fresh port also names the group, and the two set up a component that is left closed for
 * the test to open. The readers go through /proc/thread-self, so they see the network namespace of
 * the calling thread, and they match groups as 32 hex digits. Because memberships can change
 * during a read, a reader can be polled until it gives the expected list.
 */
#include "tests/ipv6/Ipv6Support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TestSupport.h"

namespace skylark::test {

Endpoint6 FreshEndpoint6(const char* prefix) {
  const Endpoint e = FreshEndpoint();
  char group[48];
  // The port becomes the last 16-bit piece of the address, so the prefix has to end in a colon:
  // port 10811 gives ff15::1:2a3b.
  std::snprintf(group, sizeof group, "%s%x", prefix, static_cast<unsigned>(e.Port));
  return {e.Port, group};
}

std::unique_ptr<TMulticastSocket6> Socket6(const std::string& local, const Endpoint6& at,
                                           const std::string& group) {
  auto s = std::make_unique<TMulticastSocket6>(nullptr);
  s->SetLocalIP(local);
  s->SetGroupAddress(group.empty() ? at.Group : group);
  s->SetGroupPort(at.Port);
  EXPECT_EQ(s->LastError(), "");
  return s;
}

std::string Hex32(const std::string& text) {
  // Text that inet_pton refuses, such as an address with a zone, leaves this zeroed and comes out
  // as 32 zeros.
  in6_addr a{};
  ::inet_pton(AF_INET6, text.c_str(), &a);
  char out[33];
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", a.s6_addr[i]);
  return out;
}

namespace {

std::string FromHex32(const std::string& hex) {
  in6_addr a{};
  // A text that is not 32 digits long is not decoded and comes out as "::".
  for (int i = 0; i < 16 && hex.size() == 32; ++i)
    a.s6_addr[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  char text[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &a, text, sizeof text);
}

}  // namespace

std::vector<std::string> Joined(const std::string& interface) {
  std::ifstream in("/proc/thread-self/net/igmp6");
  std::vector<std::string> out;
  std::string index, name, group, rest;
  while (in >> index >> name >> group) {
    std::getline(in, rest);
    if (name == interface) out.push_back(group);
  }
  return out;
}

std::vector<std::string> SourceFilters6(const std::string& group) {
  std::ifstream in("/proc/thread-self/net/mcfilter6");
  std::string line;
  std::getline(in, line);  // the heading
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string index, device, mca, src;
    int inc = 0, exc = 0;
    if (!(fields >> index >> device >> mca >> src >> inc >> exc) || mca != Hex32(group)) continue;
    out.push_back(device + " " + FromHex32(src) + " INC " + std::to_string(inc) + " EXC " +
                  std::to_string(exc));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> OnceShown(const std::function<std::vector<std::string>()>& read,
                                   const std::vector<std::string>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto got = read();
    // On a timeout the last mismatch is returned, so the caller's comparison can show what was
    // listed instead.
    if (got == expected || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace skylark::test
