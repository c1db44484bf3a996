// The tests' ports cannot collide: a claim passes over a port that another test process has
// claimed, one that a socket holds, and one that this process handed out already.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace skylark::test {
namespace {

// What another test process holds: its own descriptor of the claims file, whose locks refuse
// this process's, and its sockets.
class OtherProcess {
 public:
  OtherProcess() : FClaims(::open(kPortClaims, O_RDWR | O_CLOEXEC)) {}
  ~OtherProcess() {
    ::close(FClaims);
    for (int fd : FSockets) ::close(fd);
  }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;

  bool Claim(std::int32_t port) { return LockPortByte(FClaims, port); }
  // A socket that holds its port with SO_REUSEADDR set, as a test's component holds its ports.
  bool Hold(std::int32_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    FSockets.push_back(fd);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }

 private:
  int FClaims;
  std::vector<int> FSockets;
};

// The first port from `from` on that the other process manages to take with `take`.
template <class Take>
std::int32_t Taken(std::int32_t from, Take take) {
  for (std::int32_t port = from; port < kFirstTestPort + kTestPortCount; ++port)
    if (take(port)) return port;
  return -1;
}

TEST(PortClaims, PassOverWhatAnotherProcessClaimedOrHolds) {
  OtherProcess other;
  const std::int32_t from = ClaimPort(kFirstTestPort + kTestPortCount / 2) + 1;
  struct Case {
    const char* What;
    std::int32_t Port;
  } cases[] = {
      {"claimed by another test process",
       Taken(from, [&](std::int32_t p) { return other.Claim(p); })},
      {"held by a socket", Taken(from + 100, [&](std::int32_t p) { return other.Hold(p); })},
  };
  for (const Case& c : cases) {
    ASSERT_GT(c.Port, 0) << c.What;
    EXPECT_NE(ClaimPort(c.Port), c.Port) << c.What;
  }
}

TEST(PortClaims, NoPortNorGroupIsHandedOutTwice) {
  std::set<std::int32_t> ports;
  std::set<std::string> groups;
  for (int i = 0; i < 50; ++i) {
    const Endpoint e = FreshEndpoint();
    EXPECT_GE(e.Port, kFirstTestPort);
    EXPECT_LT(e.Port, 32768);
    EXPECT_TRUE(ports.insert(e.Port).second) << e.Port;
    EXPECT_TRUE(groups.insert(e.Group).second) << e.Group;
  }
  // Asked again from a port it handed out, the claim goes on to another.
  const std::int32_t again = *ports.begin();
  EXPECT_EQ(ports.count(ClaimPort(again)), 0u);
}

}  // namespace
}  // namespace skylark::test
