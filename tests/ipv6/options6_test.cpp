// SourceAddress, TimeToLive, MulticastLoop and KernelRecvBufSize on TMulticastSocket6, over a
// veth pair in a network namespace of the test's own: the source joins as the seam records them
// and as mcfilter6 shows them, the filtering by source, the options on the sockets and on the
// datagrams, and the failure of each step.
#include <skylark/MulticastSocket.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>

#include "tests/ipv6/Ipv6Support.h"
#include "tests/support/Collector.h"
#include "tests/support/SocketDouble.h"
#include "tests/support/VethNamespace.h"

namespace skylark {
namespace {

using test::Endpoint6;
using test::FreshEndpoint6;
using test::Socket6;
using test::SocketDouble;
using test::SourceFilters6;
using test::VethPair;

std::string Text6(const void* address) {
  char text[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, address, text, sizeof text);
}

// The joins and leaves of the calls recorded, as "JOIN_SOURCE g s%scope on index" lines.
std::vector<std::string> Memberships6() {
  std::vector<std::string> out;
  for (const auto& c : SocketDouble::Get().Calls("setsockopt")) {
    if (c.Level != IPPROTO_IPV6) continue;
    const char* name = c.Option == IPV6_JOIN_GROUP            ? "JOIN"
                       : c.Option == IPV6_LEAVE_GROUP         ? "LEAVE"
                       : c.Option == MCAST_JOIN_SOURCE_GROUP  ? "JOIN_SOURCE"
                       : c.Option == MCAST_LEAVE_SOURCE_GROUP ? "LEAVE_SOURCE"
                                                              : nullptr;
    if (name == nullptr) continue;
    if (c.Length == sizeof(ipv6_mreq)) {
      ipv6_mreq m;
      std::memcpy(&m, c.Value.data(), sizeof m);
      out.push_back(std::string(name) + " " + Text6(&m.ipv6mr_multiaddr) + " on " +
                    std::to_string(m.ipv6mr_interface));
      continue;
    }
    group_source_req m;
    std::memcpy(&m, c.Value.data(), sizeof m);
    sockaddr_in6 group, source;
    std::memcpy(&group, &m.gsr_group, sizeof group);
    std::memcpy(&source, &m.gsr_source, sizeof source);
    out.push_back(std::string(name) + " " + Text6(&group.sin6_addr) + " " +
                  Text6(&source.sin6_addr) + "%" + std::to_string(source.sin6_scope_id) + " on " +
                  std::to_string(m.gsr_interface));
  }
  return out;
}

// A plain IPv6 socket on the other end of the pair: joined to a group on it, telling each
// datagram's hop limit, sending to the group through it or to a unicast address.
class Peer6 {
 public:
  Peer6(const std::string& from, unsigned interface, int port) : FInterface(interface) {
    FFd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(FFd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
    ::setsockopt(FFd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &FInterface, sizeof FInterface);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (!from.empty()) ::inet_pton(AF_INET6, from.c_str(), &at.sin6_addr);
    FBound = ::bind(FFd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Peer6() { ::close(FFd); }
  bool Join(const std::string& group) {
    ipv6_mreq m{};
    ::inet_pton(AF_INET6, group.c_str(), &m.ipv6mr_multiaddr);
    m.ipv6mr_interface = FInterface;
    return FBound && ::setsockopt(FFd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0;
  }
  bool SendTo(const std::string& address, int port, const std::string& bytes) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &to.sin6_addr);
    return ::sendto(FFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  }
  // The next datagram's bytes and hop limit, within `ms` milliseconds.
  std::optional<std::pair<std::string, int>> Receive(int ms = 2000) {
    pollfd ready{FFd, POLLIN, 0};
    if (::poll(&ready, 1, ms) != 1) return std::nullopt;
    char bytes[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec io{bytes, sizeof bytes};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(FFd, &m, 0);
    if (n < 0) return std::nullopt;
    int hops = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)
        std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
    return std::make_pair(std::string(bytes, static_cast<std::size_t>(n)), hops);
  }

 private:
  unsigned FInterface;
  int FFd;
  bool FBound = false;
};

TEST(Options6, SourceJoinsGoOnTheGroupSocketByInterfaceAndTheCloseLeavesEach) {
  const Endpoint6 at = FreshEndpoint6("ff3e::1:");
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    const std::string on = " on " + std::to_string(net.IndexA);
    const std::string zone = "%" + std::to_string(net.IndexA);
    struct Case {
      const char* Sources;
      std::vector<std::string> Open, Close, Filters;
    } cases[] = {
        {"", {"JOIN " + at.Group + on}, {"LEAVE " + at.Group + on}, {}},
        {"fd6b::2",
         {"JOIN_SOURCE " + at.Group + " fd6b::2%0" + on},
         {"LEAVE_SOURCE " + at.Group + " fd6b::2%0" + on},
         {"skyt6a fd6b::2 INC 1 EXC 0"}},
        // A link-local sender is the one of LocalAddress's link, with or without its zone.
        {" FD6B:0::3 , fe80::b, fe80::c%skyt6a",
         {"JOIN_SOURCE " + at.Group + " fd6b::3%0" + on,
          "JOIN_SOURCE " + at.Group + " fe80::b" + zone + on,
          "JOIN_SOURCE " + at.Group + " fe80::c" + zone + on},
         {"LEAVE_SOURCE " + at.Group + " fd6b::3%0" + on,
          "LEAVE_SOURCE " + at.Group + " fe80::b" + zone + on,
          "LEAVE_SOURCE " + at.Group + " fe80::c" + zone + on},
         {"skyt6a fd6b::3 INC 1 EXC 0", "skyt6a fe80::b INC 1 EXC 0",
          "skyt6a fe80::c INC 1 EXC 0"}},
    };
    auto s = Socket6(net.AddressA, at);
    for (const Case& c : cases) {
      s->SetSourceAddress(c.Sources);
      ASSERT_EQ(s->LastError(), "");
      SocketDouble::Get().ClearCalls();
      s->SetActived(true);
      ASSERT_TRUE(s->Actived()) << s->LastError();
      EXPECT_EQ(Memberships6(), c.Open) << c.Sources;
      const int group = SocketDouble::Get().Calls("socket").at(1).Result;
      for (const auto& call : SocketDouble::Get().Calls("setsockopt"))
        if (call.Option == MCAST_JOIN_SOURCE_GROUP) {
          EXPECT_EQ(call.Fd, group);
        }
      auto expected = c.Filters;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(test::OnceShown([&] { return SourceFilters6(at.Group); }, expected), expected);
      SocketDouble::Get().ClearCalls();
      s->SetActived(false);
      EXPECT_EQ(Memberships6(), c.Close) << c.Sources;
      EXPECT_EQ(SourceFilters6(at.Group), std::vector<std::string>{}) << c.Sources;
    }
    // Frozen while open, each with its reason.
    s->SetActived(true);
    ASSERT_TRUE(s->Actived()) << s->LastError();
    const struct {
      void (*Write)(TMulticastSocket6&);
      const char* Reason;
    } writes[] = {
        {[](auto& s) { s.SetSourceAddress("fd6b::2"); },
         "SourceAddress 'fd6b::2' ignored: the component is open"},
        {[](auto& s) { s.SetTimeToLive(1); }, "TimeToLive 1 ignored: the component is open"},
        {[](auto& s) { s.SetMulticastLoop(false); },
         "MulticastLoop False ignored: the component is open"},
        {[](auto& s) { s.SetKernelRecvBufSize(1 << 20); },
         "KernelRecvBufSize 1048576 ignored: the component is open"},
    };
    for (const auto& w : writes) {
      w.Write(*s);
      EXPECT_EQ(s->LastError(), w.Reason);
      EXPECT_EQ(s->LastErrorCode(), TMulticastError::IgnoredWhileOpen);
    }
    EXPECT_EQ(s->SourceAddress(), " FD6B:0::3 , fe80::b, fe80::c%skyt6a");
    EXPECT_EQ(s->TimeToLive(), 10);
    EXPECT_TRUE(s->MulticastLoop());
    EXPECT_EQ(s->KernelRecvBufSize(), 0);
  }));
}

// Two senders on the far end of the pair (fd6b::2 and fd6b::3), and components on one port that
// join the group from one of them and from any source.
TEST(Options6, OnlyTheJoinedSourcesDatagramsArriveAndUnicastStillDoes) {
  const Endpoint6 at = FreshEndpoint6("ff3e::1:");
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    const std::string added = test::Shell("ip addr add fd6b::3/64 dev " + net.B + " nodad");
    ASSERT_EQ(added, "");
    test::Collector fromTwo, fromAny;
    auto two = Socket6(net.AddressA, at);
    two->SetSourceAddress("fd6b::2");
    two->SetOnRecv(fromTwo.Handler());
    auto any = Socket6(net.AddressA, at);
    any->SetOnRecv(fromAny.Handler());
    auto second = Socket6(net.AddressB, at);
    auto third = Socket6("fd6b::3", at);
    for (auto* s : {second.get(), third.get()}) s->SetCanRead(false);
    for (auto* s : {two.get(), any.get(), second.get(), third.get()}) {
      s->SetActived(true);
      ASSERT_TRUE(s->Actived()) << s->LastError();
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(second->Send(("2:" + std::to_string(i)).data(), 3));
      ASSERT_TRUE(third->Send(("3:" + std::to_string(i)).data(), 3));
    }
    ASSERT_TRUE(fromAny.WaitFor(6));
    ASSERT_TRUE(fromTwo.WaitFor(3));
    // Unicast to the component's own address and port comes from any sender (the kernel gives
    // it to one of the sockets that share the address and port, so the other closes first).
    any->SetActived(false);
    third->SetActived(false);
    Peer6 unicast("fd6b::3", net.IndexB, 0);
    ASSERT_TRUE(unicast.SendTo(net.AddressA, at.Port, "unicast"));
    ASSERT_TRUE(fromTwo.WaitFor(4));
    two->SetActived(false);
    std::vector<std::string> got;
    for (const auto& d : fromTwo.Got()) got.push_back(d.FromIP + " " + d.Text());
    // The unicast socket and the group socket are waited on together: any order between them.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"fd6b::2 2:0", "fd6b::2 2:1", "fd6b::2 2:2",
                                             "fd6b::3 unicast"}));
    EXPECT_EQ(fromAny.Count(), 6u);
  }));
}

long RecvBufLimit() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  long limit = 0;
  return in >> limit ? limit : 0;
}

TEST(Options6, TheOpenSetsHopLimitLoopAndBufferAndTheDatagramsCarryThem) {
  const long limit = RecvBufLimit();
  if (limit < 65536 || limit > INT_MAX / 4)
    GTEST_SKIP() << "net.core.rmem_max cannot be read here, or is out of the range: " << limit;
  const int big = static_cast<int>(std::min<long>(limit, 1 << 20));
  const Endpoint6 at = FreshEndpoint6();
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    struct Case {
      int TimeToLive;
      bool Loop;
      int Kernel;
      int GroupRecvBuf;  // Linux keeps twice the buffer granted
      std::string Note;  // LastError after the open
    } cases[] = {
        {10, true, 0, 2 * 16384, ""},
        {1, false, 0, 2 * 16384, ""},
        {255, true, big, 2 * big, ""},
        {64, true, static_cast<int>(2 * limit), static_cast<int>(2 * limit),
         "KernelRecvBufSize " + std::to_string(2 * limit) + ": the kernel granted " +
             std::to_string(limit) + " bytes (net.core.rmem_max " + std::to_string(limit) + ")"},
    };
    Peer6 peer("", net.IndexB, at.Port);
    ASSERT_TRUE(peer.Join(at.Group));
    for (const Case& c : cases) {
      test::Collector own;
      auto s = Socket6(net.AddressA, at);
      s->SetTimeToLive(c.TimeToLive);
      s->SetMulticastLoop(c.Loop);
      s->SetKernelRecvBufSize(c.Kernel);
      s->SetOnRecv(own.Handler());
      SocketDouble::Get().ClearCalls();
      s->SetActived(true);
      ASSERT_TRUE(s->Actived()) << s->LastError();
      EXPECT_EQ(s->LastError(), c.Note);
      EXPECT_EQ(s->LastErrorCode().value() != 0, !c.Note.empty());
      auto get = [](int fd, int level, int option) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(fd, level, option, &value, &length) == 0 ? value : -2;
      };
      const int groupSocket = SocketDouble::Get().Calls("socket").at(1).Result;
      EXPECT_EQ(get(s->SocketHandle(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS), c.TimeToLive);
      EXPECT_EQ(get(s->SocketHandle(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP), c.Loop ? 1 : 0);
      EXPECT_EQ(get(groupSocket, SOL_SOCKET, SO_RCVBUF), c.GroupRecvBuf) << c.Kernel;
      // The loop is set only where it is turned off, and the buffer read back only where it was
      // asked for: at the defaults the open makes exactly the calls it made without them.
      std::size_t loops = 0;
      for (const auto& call : SocketDouble::Get().Calls("setsockopt"))
        loops += call.Level == IPPROTO_IPV6 && call.Option == IPV6_MULTICAST_LOOP;
      EXPECT_EQ(loops, c.Loop ? 0u : 1u);
      EXPECT_EQ(SocketDouble::Get().Calls("getsockopt").size(), c.Kernel != 0 ? 1u : 0u);
      // On the wire: the hop limit. Back here: the looped copy only where the loop is on, which
      // the peer's answer, sent after it, finds queued before itself.
      ASSERT_TRUE(s->Send("sent", 4)) << s->LastError();
      const auto got = peer.Receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::make_pair(std::string("sent"), c.TimeToLive));
      ASSERT_TRUE(peer.SendTo(at.Group, at.Port, "answer"));
      ASSERT_TRUE(test::WaitUntil([&] {
        const auto all = own.Got();
        return !all.empty() && all.back().Text() == "answer";
      }));
      std::vector<std::string> texts;
      for (const auto& d : own.Got()) texts.push_back(d.Text());
      const std::vector<std::string> expected =
          c.Loop ? std::vector<std::string>{"sent", "answer"} : std::vector<std::string>{"answer"};
      EXPECT_EQ(texts, expected) << c.TimeToLive;
      while (peer.Receive(100)) {
      }  // its own answer looped back to it, and what else the group brought it
    }
  }));
}

TEST(Options6, EachOptionsFailureNamesItsStepAndHoldsNothing) {
  const Endpoint6 at = FreshEndpoint6("ff3e::1:");
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    const std::string join = "join " + at.Group + " from source fd6b::3 on skyt6a (fd6b::1, " +
                             "MCAST_JOIN_SOURCE_GROUP): ";
    struct Case {
      void (*Set)(TMulticastSocket6&);
      int Option;  // the call that the double fails, its nth, its error
      int Nth;
      int Error;
      std::string Said;
    } cases[] = {
        {[](auto& s) { s.SetSourceAddress("fd6b::2, fd6b::3"); }, MCAST_JOIN_SOURCE_GROUP, 2,
         EADDRNOTAVAIL, join + "Cannot assign requested address"},
        // The system's limit of sources, which it tells by ENOBUFS alone.
        {[](auto& s) { s.SetSourceAddress("fd6b::2, fd6b::3"); }, MCAST_JOIN_SOURCE_GROUP, 2,
         ENOBUFS, ""},
        {[](auto& s) { s.SetTimeToLive(32); }, IPV6_MULTICAST_HOPS, 1, EIO,
         "setsockopt IPV6_MULTICAST_HOPS 32: Input/output error"},
        {[](auto& s) { s.SetMulticastLoop(false); }, IPV6_MULTICAST_LOOP, 1, EIO,
         "setsockopt IPV6_MULTICAST_LOOP 0: Input/output error"},
        // The second SO_RCVBUF is the group socket's.
        {[](auto& s) { s.SetKernelRecvBufSize(1 << 20); }, SO_RCVBUF, 2, EIO,
         "setsockopt SO_RCVBUF 1048576 on the group socket: Input/output error"},
    };
    for (const Case& c : cases) {
      auto s = Socket6(net.AddressA, at);
      c.Set(*s);
      SocketDouble::Get().Fail("setsockopt", c.Option, c.Nth, c.Error);
      s->SetActived(true);
      EXPECT_FALSE(s->Actived());
      if (c.Error == ENOBUFS) {
        // Only the host's first namespace shows the setting's figure.
        EXPECT_EQ(s->LastError().rfind(
                      join.substr(0, join.size() - 2) + ", source 2 of 2 (net.ipv6.mld_max_msf", 0),
                  0u)
            << s->LastError();
        EXPECT_EQ(s->LastError().substr(s->LastError().size() - 28),
                  "): No buffer space available");
      } else {
        EXPECT_EQ(s->LastError(), c.Said);
      }
      EXPECT_EQ(s->SocketHandle(), -1);
      EXPECT_EQ(SourceFilters6(at.Group), std::vector<std::string>{});
      SocketDouble::Get().ClearCalls();
      s.reset();
      EXPECT_TRUE(SocketDouble::Get().Calls().empty()) << "the failed open held nothing";
    }
  }));
}

TEST(Options6, MoreSourcesThanTheSystemTakesFailWithTheSourceNamed) {
  const Endpoint6 at = FreshEndpoint6("ff3e::1:");
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    // As the component reads it, in its namespace; the default where that does not show it.
    std::ifstream setting("/proc/sys/net/ipv6/mld_max_msf");
    int most = 64;
    const bool shown = static_cast<bool>(setting >> most);
    if (most > 1000) GTEST_SKIP() << "net.ipv6.mld_max_msf is " << most;
    String sources;
    for (int i = 1; i <= most + 1; ++i)
      sources += (i > 1 ? "," : "") + ("2001:db8::" + std::to_string(i));
    auto s = Socket6(net.AddressA, at);
    s->SetSourceAddress(sources);
    s->SetActived(true);
    if (s->Actived() && !shown)
      GTEST_SKIP() << "net.ipv6.mld_max_msf is not shown here, and is above " << most;
    EXPECT_FALSE(s->Actived());
    const std::string n = std::to_string(most + 1);
    EXPECT_EQ(s->LastError(), "join " + at.Group + " from source 2001:db8::" + n +
                                  " on skyt6a (fd6b::1, MCAST_JOIN_SOURCE_GROUP), source " + n +
                                  " of " + n + " (net.ipv6.mld_max_msf" +
                                  (shown ? " " + std::to_string(most) : "") +
                                  "): No buffer space available");
    EXPECT_EQ(SourceFilters6(at.Group), std::vector<std::string>{});
  }));
}

}  // namespace
}  // namespace skylark
