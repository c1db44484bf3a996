#include <gtest/gtest.h>

#include <thread>

#include "MulticastSocket/MulticastSocket.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::SocketDouble;
using Items = std::vector<String>;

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
    for (String address : {String(""), String("127.0.0.1")}) {
      SocketDouble::Get().Reset();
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
  const Items expected = List(TMulticastSocket::LocalIPs);
  ASSERT_FALSE(expected.empty());
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int& m : mismatches)
    threads.emplace_back([&m, &expected] {
      for (int i = 0; i < 50; ++i)
        if (List(TMulticastSocket::LocalIPs) != expected) ++m;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace skylark
