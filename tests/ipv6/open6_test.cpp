// TMulticastSocket6 for real, over a veth pair in a network namespace of the test's own: the
// open, the join and the close as the seam records them and as the kernel shows them (MLD), the
// datagrams both ways, a link-local group, IPv6 turned off, and a peer this project did not
// write (Python's socket module).
#include <skylark/MulticastSocket.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/ipv6/Ipv6Support.h"
#include "tests/support/Collector.h"
#include "tests/support/SocketDouble.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VethNamespace.h"

namespace skylark {
namespace {

using test::Endpoint6;
using test::FreshEndpoint6;
using test::Has;
using test::Hex32;
using test::Joined;
using test::Socket6;
using test::SocketDouble;
using test::VethPair;

TEST(Open6, TheOpenJoinsOnTheInterfaceOfLocalAddressAndTheCloseLeaves) {
  const Endpoint6 at = FreshEndpoint6();
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    auto s = Socket6(net.AddressA, at);
    // Setting the component up may already have made calls; clearing them lets the record begin
    // with the open itself.
    SocketDouble::Get().ClearCalls();
    s->SetActived(true);
    ASSERT_TRUE(s->Actived()) << s->LastError();
    // The calls of the open, in order, with what matters of each.
    std::vector<std::string> seen;
    // Calls that match none of these branches are left out, so the comparison below covers only
    // the steps named here and their order.
    for (const auto& c : SocketDouble::Get().Calls()) {
      if (c.Name == "getifaddrs6" || c.Name == "getprotobyname") {
        seen.push_back(c.Name);
      } else if ((c.Name == "epoll_create" || c.Name == "uring_setup") && c.Result >= 0) {
        // Either mechanism counts as the same step. Asking for a result of 0 or more drops a
        // failed uring_setup, so a fallback to epoll still gives one entry.
        seen.push_back("wait set");
      } else if (c.Name == "socket") {
        // For a socket call the record's Level holds the address family, hence the "socket 10"
        // expected below: AF_INET6 on Linux.
        seen.push_back("socket " + std::to_string(c.Level));
      } else if (c.Name == "bind") {
        char text[64];
        inet_ntop(AF_INET6, &c.Address6.sin6_addr, text, sizeof text);
        seen.push_back("bind " + std::string(text) + " " +
                       std::to_string(ntohs(c.Address6.sin6_port)));
      } else if (c.Name == "setsockopt") {
        std::string v = std::to_string(c.IntValue());
        if (c.Option == IPV6_JOIN_GROUP) {
          unsigned index = 0;
          // An ipv6_mreq is the 16-byte group address followed by the interface index, so the
          // index starts at byte 16. It is compared instead of the first bytes of the group.
          std::memcpy(&index, c.Value.data() + 16, 4);
          v = std::to_string(index);
        }
        seen.push_back("setsockopt " + std::to_string(c.Level) + " " + std::to_string(c.Option) +
                       " " + v);
      }
    }
    const std::string port = std::to_string(at.Port);
    const std::string index = std::to_string(net.IndexA);
    auto opt = [](int level, int option, std::string value) {
      return "setsockopt " + std::to_string(level) + " " + std::to_string(option) + " " + value;
    };
    // Two sockets are opened. The first is bound to the local address and carries the options for
    // sending; the second is bound to the group, tied to the interface and joined. IPV6_V6ONLY and
    // SO_REUSEADDR come before each bind, since they affect whether the bind succeeds. The join
    // comes after the second socket is fully set up, and the wait set is made last, once both
    // sockets exist.
    EXPECT_EQ(seen, (std::vector<std::string>{"getifaddrs6",
                                              "getprotobyname",
                                              "socket 10",
                                              opt(IPPROTO_IPV6, IPV6_V6ONLY, "1"),
                                              opt(SOL_SOCKET, SO_REUSEADDR, "1"),
                                              "bind fd6b::1 " + port,
                                              opt(SOL_SOCKET, SO_SNDBUF, "16384"),
                                              opt(IPPROTO_IPV6, IPV6_MULTICAST_IF, index),
                                              opt(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, "10"),
                                              opt(SOL_SOCKET, SO_RCVBUF, "16384"),
                                              opt(SOL_UDP, UDP_GRO, "1"),
                                              "socket 10",
                                              opt(IPPROTO_IPV6, IPV6_V6ONLY, "1"),
                                              opt(SOL_SOCKET, SO_REUSEADDR, "1"),
                                              opt(IPPROTO_IPV6, IPV6_MULTICAST_ALL, "0"),
                                              opt(SOL_SOCKET, SO_BINDTOIFINDEX, index),
                                              "bind " + at.Group + " " + port,
                                              opt(SOL_SOCKET, SO_RCVBUF, "16384"),
                                              opt(SOL_UDP, UDP_GRO, "1"),
                                              opt(IPPROTO_IPV6, IPV6_JOIN_GROUP, index),
                                              "wait set"}));
    // The kernel has joined on skyt6a (its MLD report goes out there), and on no other link.
    EXPECT_TRUE(Has(Joined(net.A), Hex32(at.Group)));
    EXPECT_FALSE(Has(Joined(net.B), Hex32(at.Group)));
    SocketDouble::Get().ClearCalls();
    s->SetActived(false);
    const auto closing = SocketDouble::Get().Calls();
    // One leave, one release of the wait set and one close for each of the two sockets.
    ASSERT_EQ(closing.size(), 4u);
    EXPECT_EQ(closing[0].Option, IPV6_LEAVE_GROUP);
    // The wait set goes before the sockets that it waited on.
    EXPECT_TRUE(closing[1].Name == "uring_exit" ||
                (closing[1].Name == "close" && closing[1].Text == "wait set"))
        << closing[1].Name;
    EXPECT_EQ(closing[2].Name, "close");
    EXPECT_EQ(closing[3].Name, "close");
    EXPECT_FALSE(Has(Joined(net.A), Hex32(at.Group)));
    // Destroying it now makes no socket call.
    s.reset();
    // The record was not cleared after the close, so a count still at 4 means the destructor added
    // nothing.
    EXPECT_TRUE(SocketDouble::Get().Calls().size() == 4u);
  }));
}

TEST(Open6, DatagramsGoBothWaysOverTheLinkWithTheSendersAddressAndPort) {
  const Endpoint6 at = FreshEndpoint6();
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    // Declared before the components, so destroyed after them: the handlers refer to these
    // collectors and must not outlive them.
    test::Collector gotA, gotB;
    auto a = Socket6(net.AddressA, at);
    auto b = Socket6(net.AddressB, at);
    a->SetRecvBufSize(TMulticastSocket6::kMaxBufSize);  // room for the whole batch at once
    a->SetOnRecv(gotA.Handler());
    b->SetOnRecv(gotB.Handler());
    a->SetActived(true);
    b->SetActived(true);
    ASSERT_TRUE(a->Actived() && b->Actived()) << a->LastError() << b->LastError();
    ASSERT_TRUE(a->Send("from a", 6)) << a->LastError();
    ASSERT_TRUE(gotB.WaitFor(1));
    EXPECT_EQ(gotB.Got()[0].Text(), "from a");
    EXPECT_EQ(gotB.Got()[0].FromIP, "fd6b::1");
    EXPECT_EQ(gotB.Got()[0].FromPort, at.Port);
    // A's own datagram comes back to it (the looped-back copy).
    ASSERT_TRUE(gotA.WaitFor(1));
    // A batch with runs of equal sizes, which may go segmented, arrives whole and in order.
    std::vector<std::string> payloads;
    // Twenty payloads of 1000 bytes, then four of 680, 679, 678 and 677. Each is filled with its
    // own letter, a to x, so a swapped, merged or cut datagram shows up in the comparison.
    for (int i = 0; i < 24; ++i)
      payloads.push_back(std::string(i < 20 ? 1000 : 700 - i, 'a' + i % 26));
    std::vector<TDatagram> batch;
    // The batch points into the strings, so payloads must stay unchanged until Send returns.
    for (const auto& p : payloads) batch.push_back({p.data(), static_cast<std::int32_t>(p.size())});
    EXPECT_EQ(b->Send(batch), batch.size()) << b->LastError();
    // The extra one is a's own looped-back "from a", which holds index 0; the batch therefore
    // starts at index 1.
    ASSERT_TRUE(gotA.WaitFor(1 + payloads.size())) << gotA.Count();
    const auto got = gotA.Got();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(got[1 + i].Text(), payloads[i]) << i;
      EXPECT_EQ(got[1 + i].FromIP, "fd6b::2") << i;
    }
    // Too long for IPv6, and too long for SendBufSize at the receiver.
    EXPECT_FALSE(a->Send(payloads[0].data(), TMulticastSocket6::kMaxDatagram + 1));
    // The limit is the 65535 of the UDP length field less its 8-byte header. The pointer given
    // covers only 1000 bytes, so the count has to be refused before the payload is read.
    EXPECT_EQ(a->LastError(), "Send: count 65528 is outside 0 to 65527");
    a->SetActived(false);
    b->SetActived(false);
  }));
}

TEST(Open6, ALinkLocalGroupWithItsZoneAndLinkLocalSenders) {
  const Endpoint6 at = FreshEndpoint6();
  char group[32];
  // ff02 is link-local scope, so the same group exists separately on each link and an interface
  // has to be settled for it. Only the port of the endpoint is used; its ff15 group is replaced.
  std::snprintf(group, sizeof group, "ff02::1:%x", static_cast<unsigned>(at.Port));
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    test::Collector got;
    auto a = Socket6(net.LinkLocalA, at, std::string(group) + "%" + net.A);
    auto b = Socket6(net.LinkLocalB, at, group);  // joined on b's own link
    b->SetOnRecv(got.Handler());
    a->SetActived(true);
    b->SetActived(true);
    ASSERT_TRUE(a->Actived() && b->Actived()) << a->LastError() << b->LastError();
    ASSERT_TRUE(a->Send("link", 4)) << a->LastError();
    ASSERT_TRUE(got.WaitFor(1));
    // The sender's address with the zone of the link on which it came.
    EXPECT_EQ(got.Got()[0].FromIP, "fe80::a%" + net.B);
    // The group goes in without a zone, because Hex32 cannot parse one.
    EXPECT_TRUE(Has(Joined(net.B), Hex32(group)));
  }));
}

TEST(Open6, AStartWhileClosedAndAnOpenWithoutAWaitSetFailAsForIPv4AndTheNextOpenHearsAll) {
  const Endpoint6 at = FreshEndpoint6();
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    test::Collector got;
    auto a = Socket6(net.AddressA, at);
    a->SetOnRecv(got.Handler());
    // Counted once the component exists, so a difference later can come only from the calls under
    // test.
    const int threads = test::ThreadCount();
    a->StartReceive();
    EXPECT_EQ(a->LastErrorCode(), TMulticastError::NotOpen) << a->LastError();
    EXPECT_EQ(test::ThreadCount(), threads);
    // No descriptor for the wait set, whichever way the receiver would wait.
    const int fds = test::OpenDescriptorCount();
    SocketDouble::Get().Fail("uring_setup", -1, 1, EMFILE);
    SocketDouble::Get().Fail("epoll_create", -1, 1, EMFILE);
    EXPECT_FALSE(a->Connect());
    // The message names epoll_create, the last way tried, with the system's text for EMFILE.
    EXPECT_EQ(a->LastError(), "epoll_create: Too many open files");
    EXPECT_EQ(a->SocketHandle(), -1);
    // The failed open has to give back whatever it had already opened, or each retry would leak
    // descriptors.
    EXPECT_EQ(test::OpenDescriptorCount(), fds);
    EXPECT_EQ(test::ThreadCount(), threads);
    // Lifts the planned failures, so the same component now opens for real.
    SocketDouble::Get().Reset();
    ASSERT_TRUE(a->Connect()) << a->LastError();
    auto b = Socket6(net.AddressB, at);
    // b only sends here.
    b->SetCanRead(false);
    ASSERT_TRUE(b->Connect()) << b->LastError();
    for (const std::string text : {"one", "two", "three"})
      ASSERT_TRUE(b->Send(text.data(), static_cast<std::int32_t>(text.size()))) << b->LastError();
    ASSERT_TRUE(got.WaitFor(3)) << got.Count() << " of 3 arrived";
    EXPECT_EQ(got.Got()[2].Text(), "three");
    EXPECT_EQ(a->ReceiveError(), "");
    a.reset();  // before the collector goes
  }));
}

TEST(Open6, IPv6TurnedOffLeavesNoAddressAndTheOpenSaysWhy) {
  const Endpoint6 at = FreshEndpoint6();
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    // Made while IPv6 still works, so fd6b::1 is accepted; the open later has to notice that the
    // address is gone.
    auto s = Socket6(net.AddressA, at);
    // The setting belongs to the network namespace, so the host outside keeps its IPv6. Any output
    // from the shell means the write failed.
    const std::string off = test::Shell("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6");
    if (!off.empty()) GTEST_SKIP() << "cannot turn IPv6 off: " << off;
    s->SetActived(true);
    EXPECT_FALSE(s->Actived());
    EXPECT_EQ(s->LastError(), "LocalAddress fd6b::1 is on no interface of this host");
    // Made after IPv6 went off, so there is no address to default to. The open therefore reports
    // the cause instead of a missing address.
    TMulticastSocket6 fresh(nullptr);
    EXPECT_EQ(fresh.LocalAddress(), "");
    fresh.SetActived(true);
    EXPECT_FALSE(fresh.Actived());
    EXPECT_EQ(fresh.LastError(),
              "LocalAddress is empty: IPv6 is disabled on this host "
              "(net.ipv6.conf.all.disable_ipv6 1)");
    EXPECT_EQ(fresh.SocketHandle(), -1);
  }));
}

TEST(Interop6, PythonsSocketModuleExchangesDatagramsWithTheComponentByteForByte) {
  const Endpoint6 at = FreshEndpoint6();
  SKIP_UNLESS_RAN(test::InVethNamespace([&](const VethPair& net) {
    const std::string script = SKYLARK_TESTS_DIR "/support/ipv6_peer.py";
    // The timeout ends a stuck peer, so the reads below cannot block for good, and 2>&1 brings a
    // Python error into the line that is compared.
    FILE* peer = ::popen(("timeout 20 python3 " + script + " " + at.Group + " " +
                          std::to_string(at.Port) + " " + net.B + " 2>&1")
                             .c_str(),
                         "r");
    ASSERT_NE(peer, nullptr);
    char line[200000];
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    // Nothing may be sent before this line: a datagram that goes out before the peer is listening
    // would be lost, and no reply would come.
    ASSERT_EQ(std::string(line), "ready\n");
    test::Collector got;
    auto s = Socket6(net.AddressA, at);
    s->SetOnRecv(got.Handler());
    s->SetActived(true);
    ASSERT_TRUE(s->Actived()) << s->LastError();
    std::string bytes;
    // Runs through every byte value, zero included, so text handling that stops at a zero or
    // alters high bytes would show.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i % 256));
    ASSERT_TRUE(s->Send(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
    std::istringstream said(line);
    std::string hex, from;
    int hops = 0, port = 0;
    said >> hex >> hops >> from >> port;
    std::string want;
    // The unsigned type matters: a negative char would be widened and print as ffffffe7 instead of
    // e7.
    for (unsigned char c : bytes) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", c);
      want += pair;
    }
    EXPECT_EQ(hex, want);
    // The link is direct, with no router to lower the hop limit, so the peer sees the value as it
    // was sent.
    EXPECT_EQ(hops, TMulticastSocket6::kHopLimit);
    EXPECT_EQ(from, "fd6b::1");
    EXPECT_EQ(port, at.Port);
    // pclose waits for the script to end; a timeout or a Python error gives a status other than 0.
    EXPECT_EQ(::pclose(peer), 0);
    // Its reply: our own datagram came back first (looped), then the reversed bytes.
    ASSERT_TRUE(got.WaitFor(2));
    // The reply starts with byte 231, from 999 % 256, where the original starts with 0, so the
    // looped-back copy cannot pass for it.
    const std::string reversed(bytes.rbegin(), bytes.rend());
    EXPECT_EQ(got.Got()[1].Text(), reversed);
    EXPECT_EQ(got.Got()[1].FromIP, "fd6b::2");
  }));
}

}  // namespace
}  // namespace skylark
