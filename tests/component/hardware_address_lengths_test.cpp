// Only 6-byte hardware addresses are listed: links whose addresses have another length
// (tunnels, InfiniBand, IEEE 802.15.4, none at all) are left out, whatever their bytes.
#include "platform/hardware_address.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <skylark/MulticastSocket.h>
#include "tests/support/IpLink.h"

namespace skylark {
namespace {

TEST(HardwareAddressLengths, OnlyASixByteAddressThatIsNotAllZeroCounts) {
  struct Case {
    const char* What;
    unsigned char Length;
    std::uint8_t Bytes[8];
    bool Counts;
  } cases[] = {
      {"Ethernet", 6, {0x02, 0xAB, 0, 0, 0, 0x01}, true},
      {"a 6-byte address with a zero first byte", 6, {0, 0, 0, 0, 0, 0x01}, true},
      {"loopback: 6 zero bytes", 6, {}, false},
      {"no address (tun, WireGuard)", 0, {0x02, 0xAB, 0, 0, 0, 0x01}, false},
      {"an IPv4 tunnel: 4 bytes", 4, {10, 9, 8, 7, 0, 0}, false},
      {"5 bytes", 5, {1, 2, 3, 4, 5}, false},
      {"7 bytes", 7, {1, 2, 3, 4, 5, 6, 7}, false},
      {"IEEE 802.15.4: 8 bytes", 8, {0x02, 0x12, 0x4B, 0, 0x01, 0x02, 0x03, 0x04}, false},
      {"an IPv6 tunnel: 16 bytes", 16, {0xFD, 0, 0, 0, 0, 0, 0, 0}, false},
      {"InfiniBand: 20 bytes", 20, {0x80, 0, 0x02, 0x48, 0xFE, 0x80, 0, 0}, false},
  };
  for (const Case& c : cases) {
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_ifindex = 3;
    link.sll_halen = c.Length;
    std::memcpy(link.sll_addr, c.Bytes, sizeof link.sll_addr);
    std::uint8_t address[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(sys::HardwareAddressOf(link, address), c.Counts) << c.What;
    if (c.Counts) {
      EXPECT_EQ(std::memcmp(address, c.Bytes, 6), 0) << c.What;
    }
  }
}

// `ip` with its arguments: "" when it succeeded, else what it said.
std::string Ip(const std::string& arguments) {
  FILE* p = ::popen(("ip " + arguments + " 2>&1").c_str(), "r");
  if (p == nullptr) return std::string("cannot run ip: ") + std::strerror(errno);
  std::string said;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, p)) said += chunk;
  const int status = ::pclose(p);
  if (status == 0) return "";
  while (!said.empty() && said.back() == '\n') said.pop_back();
  return said.empty() ? "exit " + std::to_string(status) : said;
}

// What LocalMAC lists in a network namespace of its own that holds a veth pair with known
// addresses and, where the kernel can make one, a tunnel whose address is not 6 bytes long.
struct InNamespace {
  std::string CannotRun;  // why nothing could be listed
  std::string NoTunnel;   // why no tunnel could be made
  std::vector<String> Listed;
  std::vector<String> Shown;  // the 6-byte link addresses that ip shows there
};

InNamespace ListInNamespaceOfItsOwn() {
  InNamespace seen;
  // A network namespace belongs to a thread: this one's, and the commands it runs, ends with it.
  std::thread own([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      seen.CannotRun = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    seen.CannotRun =
        Ip("link add skyt0 address 02:00:5e:10:00:0a type veth peer name skyt1 "
           "address 02:00:5e:10:00:0b");
    if (!seen.CannotRun.empty()) return;
    for (const char* tunnel :
         {"ipip local 10.9.8.7 remote 10.9.8.6", "gre local 10.9.8.7 remote 10.9.8.6",
          "ip6tnl local fd00::7 remote fd00::6"}) {
      const std::string said = Ip(std::string("link add skyt2 type ") + tunnel);
      if (said.empty()) {
        seen.NoTunnel.clear();
        break;
      }
      seen.NoTunnel += (seen.NoTunnel.empty() ? "" : "; ") + std::string(tunnel) + ": " + said;
    }
    TStringList list;
    TMulticastSocket::LocalMAC(list);
    seen.Listed = list.Items();
    seen.Shown = test::IpLinkHardwareAddresses();
  });
  own.join();
  return seen;
}

TEST(HardwareAddressLengths, ATunnelInANamespaceOfItsOwnIsLeftOut) {
  const InNamespace seen = ListInNamespaceOfItsOwn();
  if (!seen.CannotRun.empty()) GTEST_SKIP() << seen.CannotRun;
  std::vector<String> listed = seen.Listed, shown = seen.Shown;
  std::sort(listed.begin(), listed.end());
  std::sort(shown.begin(), shown.end());
  // The veth pair, and neither lo (all zero) nor the tunnel. A kernel that makes tunnels may
  // give every namespace links of its own, some of them Ethernet links (gre's gretap0 and
  // erspan0, with random addresses): what counts is the 6-byte links that ip shows there.
  for (const char* veth : {"02-00-5E-10-00-0A", "02-00-5E-10-00-0B"})
    EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), veth)) << veth;
  EXPECT_EQ(listed, shown);
  if (!seen.NoTunnel.empty())
    GTEST_SKIP() << "this kernel makes no tunnel link (" << seen.NoTunnel
                 << "): only the veth pair and lo were listed";
}

}  // namespace
}  // namespace skylark
