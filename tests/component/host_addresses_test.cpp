/*
 * Checks which addresses the component reports for the host and how it judges a local address
 * against them. The tests first arrange the resolver's and the interfaces' answers in
 * SocketDouble, one shared object, and then call static functions of TMulticastSocket.
 * HostAddresses gives the full records, LocalIPs appends their texts to a list, and LocalIPValid
 * compares one text with that list or fills in an empty one. The arranging must come before the
 * call, because the host is looked up anew at each call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <skylark/MulticastSocket.h>
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::FakeInterfaceAddress;
using test::SocketDouble;
using Items = std::vector<String>;
using Interfaces = std::vector<FakeInterfaceAddress>;

// Seeds the list with `before` ahead of the call, so a filler that cleared or replaced the list
// would show up as missing leading items.
Items List(void (*fill)(TStringList&), Items before = {}) {
  TStringList list;
  for (const auto& s : before) list.Add(s);
  fill(list);
  return list.Items();
}

TEST(LocalIPs, AppendsInTheResolversOrderAfterWhatTheListHeld) {
  SocketDouble::Get().SetHostAddresses(Items{"10.9.8.7", "127.0.0.1", "10.9.8.7", "192.0.2.1"});
  EXPECT_EQ(List(TMulticastSocket::LocalIPs, {"keep"}),
            (Items{"keep", "10.9.8.7", "127.0.0.1", "10.9.8.7", "192.0.2.1"}));

  TStringList twice;
  TMulticastSocket::LocalIPs(twice);
  TMulticastSocket::LocalIPs(twice);
  EXPECT_EQ(twice.Items(), (Items{"10.9.8.7", "127.0.0.1", "10.9.8.7", "192.0.2.1", "10.9.8.7",
                                  "127.0.0.1", "10.9.8.7", "192.0.2.1"}));
}

TEST(LocalIPs, LooksTheHostsOwnNameUpEveryTime) {
  SocketDouble::Get().SetHostName("skylark-test-host");
  List(TMulticastSocket::LocalIPs);
  List(TMulticastSocket::LocalIPs);
  auto lookups = SocketDouble::Get().Calls("gethostbyname");
  ASSERT_EQ(lookups.size(), 2u);  // nothing cached
  EXPECT_EQ(lookups[0].Text, "skylark-test-host");
}

TEST(HostAddresses, TheResolversInItsOrderThenEachInterfaceAddressItDidNotGive) {
  SocketDouble::Get().SetHostAddresses(Items{"127.0.1.1", "10.0.0.2", "127.0.1.1"});
  SocketDouble::Get().SetInterfaceAddresses(Interfaces{
      {"lo", "127.0.0.1"},
      {"eth1", "10.0.0.2"},         // the resolver gave it: not listed twice
      {"eth2", "10.1.0.2", false},  // down
      {"eth3", "10.2.0.2"},
      {"eth4", "10.2.0.2"},  // the same address on another interface: listed once
      {"eth3", "10.3.0.2"},
  });
  using A = TMulticastSocket::THostAddress;
  const std::vector<A> expected{
      {"127.0.1.1", "", true},    {"10.0.0.2", "eth1", true},  {"127.0.1.1", "", true},
      {"127.0.0.1", "lo", false}, {"10.2.0.2", "eth3", false}, {"10.3.0.2", "eth3", false},
  };
  const auto got = TMulticastSocket::HostAddresses();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Address, expected[i].Address) << i;
    EXPECT_EQ(got[i].Interface, expected[i].Interface) << i;
    EXPECT_EQ(got[i].FromResolver, expected[i].FromResolver) << i;
  }
  // LocalIPs must give the same addresses in the same order, so the expected texts are taken from
  // the expected records and not written out twice.
  Items texts;
  for (const auto& a : expected) texts.push_back(a.Address);
  EXPECT_EQ(List(TMulticastSocket::LocalIPs), texts);

  // The resolver's first address stays the default; every interface address that is up is
  // accepted, one that is down is not.
  String address;
  ASSERT_TRUE(TMulticastSocket::LocalIPValid(address));
  EXPECT_EQ(address, "127.0.1.1");
  // LocalIPValid takes its argument by reference and may fill it, so the loop needs a String of
  // its own and not a literal.
  for (String a : {"10.3.0.2", "127.0.0.1"}) EXPECT_TRUE(TMulticastSocket::LocalIPValid(a)) << a;
  String down = "10.1.0.2";
  EXPECT_FALSE(TMulticastSocket::LocalIPValid(down));
}

TEST(HostAddresses, AHostWhoseNameDoesNotResolveStillHasItsInterfaces) {
  for (auto fault : {"gethostname", "gethostbyname"}) {
    SocketDouble::Get().SetInterfaceAddresses(
        Interfaces{{"lo", "127.0.0.1"}, {"eth1", "10.0.0.2"}});
    SocketDouble::Get().Fail(fault);
    EXPECT_EQ(List(TMulticastSocket::LocalIPs), (Items{"127.0.0.1", "10.0.0.2"})) << fault;
    // The first listing used the fault up, and the constructor looks the host up again. With the
    // resolver failing there too, the default local address is the first interface address,
    // 127.0.0.1.
    SocketDouble::Get().Fail(fault);
    TMulticastSocket s(nullptr);
    EXPECT_EQ(s.LocalAddress(), "127.0.0.1") << fault;
  }
  // And one whose interfaces cannot be listed still has the resolver's.
  SocketDouble::Get().Fail("getifaddrs");
  EXPECT_EQ(List(TMulticastSocket::LocalIPs), Items{"127.0.0.1"});
}

TEST(HostAddresses, TheHostsOwnInterfacesAreListed) {
  SocketDouble::Get().SetInterfaceAddresses(std::nullopt);  // the real getifaddrs
  SocketDouble::Get().SetHostAddresses(Items{});            // a name that resolves to nothing
  const auto got = TMulticastSocket::HostAddresses();
  // Whatever else the host has, loopback is up (the tests' namespace brings it up).
  auto lo =
      std::find_if(got.begin(), got.end(), [](const auto& a) { return a.Address == "127.0.0.1"; });
  // This must stop the test on failure, since the next lines dereference the iterator.
  ASSERT_NE(lo, got.end());
  EXPECT_EQ(lo->Interface, "lo");
  EXPECT_FALSE(lo->FromResolver);
}

TEST(LocalIPs, AHostWithoutAddressesAddsNothingAndNothingIsValid) {
  struct Case {
    const char* What;
    void (*Arrange)();
  } cases[] = {
      {"no address", [] { SocketDouble::Get().SetHostAddresses(Items{}); }},
      {"lookup fails", [] { SocketDouble::Get().Fail("gethostbyname"); }},
      {"host name fails", [] { SocketDouble::Get().Fail("gethostname"); }},
      {"host name too long", [] { SocketDouble::Get().SetHostName(String(254, 'h')); }},
  };
  for (const auto& c : cases) {
    // Two inputs for each case: the empty text, which would be filled if the host had an address,
    // and the loopback address, which would match on an ordinary host.
    for (String address : {String(""), String("127.0.0.1")}) {
      // Takes away what the previous round arranged, such as the 254-character host name, before
      // the next case sets its own.
      SocketDouble::Get().Reset();
      // Without an empty interface list, the interfaces would still supply addresses when the
      // resolver fails.
      SocketDouble::Get().SetInterfaceAddresses(Interfaces{});
      c.Arrange();
      const String before = address;
      EXPECT_EQ(List(TMulticastSocket::LocalIPs, {"x"}), Items{"x"}) << c.What;
      c.Arrange();  // faults are used up by one call
      EXPECT_FALSE(TMulticastSocket::LocalIPValid(address)) << c.What;
      EXPECT_EQ(address, before) << c.What;
    }
  }
}

TEST(LocalIPValid, FillsOnlyAnEmptyAddressAndTrimsOnlyTheComparedCopies) {
  SocketDouble::Get().SetHostAddresses(Items{"127.0.0.1", "10.1.2.3"});
  struct Case {
    String In;
    bool Valid;
    String After;
  } cases[] = {
      {"", true, "127.0.0.1"},
      {"10.1.2.3", true, "10.1.2.3"},
      {" 127.0.0.1\t", true, " 127.0.0.1\t"},
      {"\r\n10.1.2.3 ", true, "\r\n10.1.2.3 "},
      {"127.000.0.1", false, "127.000.0.1"},  // texts are compared, not addresses
      {"localhost", false, "localhost"},
      {"   ", false, "   "},  // blanks only: not empty, so compared, and equal to nothing
      {"127.0.0.2", false, "127.0.0.2"},
  };
  for (auto c : cases) {
    String address = c.In;
    EXPECT_EQ(TMulticastSocket::LocalIPValid(address), c.Valid) << '"' << c.In << '"';
    EXPECT_EQ(address, c.After) << '"' << c.In << '"';
  }
}

TEST(LocalIPs, EightThreadsAtOnceAllGetTheSameList) {
  SocketDouble::Get().SetHostAddresses(std::nullopt);  // the real, reentrant lookup
  SocketDouble::Get().SetInterfaceAddresses(std::nullopt);
  // Taken on one thread before the others start, so it is the reference for their 8 x 50 = 400
  // listings.
  const Items expected = List(TMulticastSocket::LocalIPs);
  ASSERT_FALSE(expected.empty());
  // One counter for each thread, so no two threads write the same element. The vector has its full
  // size before the threads take references into it.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int& m : mismatches)
    threads.emplace_back([&m, &expected] {
      for (int i = 0; i < 50; ++i)
        if (List(TMulticastSocket::LocalIPs) != expected) ++m;
    });
  // The joins must come before the counters are read, and before `expected` and `mismatches` go
  // out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace skylark
