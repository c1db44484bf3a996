// TMulticastSocket6's writers and host addresses, on a host that the double makes: lo with ::1,
// and skyt6a (index 2) with fd6b::1 and fe80::a.
#include <skylark/MulticastSocket.h>

#include <gtest/gtest.h>

#include <cstring>

#include <skylark/core/ClassRegistry.h>
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::FakeInterfaceAddress;
using test::SocketDouble;

// Gives each test its interface list. It has to run before a component is made, because the
// constructor picks LocalAddress from the list as it stands then: fd6b::1 here. skyt6a appears
// twice because it has two addresses, and both belong to index 2. skyt6d is down, so its fd6b::d
// serves as the address that must be left out.
void FakeHost() {
  SocketDouble::Get().SetInterfaceAddresses(
      std::vector<FakeInterfaceAddress>{{"lo", "127.0.0.1", true, "::1"},
                                        {"skyt6a", "", true, "fd6b::1"},
                                        {"skyt6a", "", true, "fe80::a"},
                                        {"skyt6d", "", false, "fd6b::d"}});
}

// Each value is written over a known good group, so a taken value shows as a change and a refused
// one as no change.
TEST(Writers6, GroupAddressTakesGroupsByScopeAndZone) {
  FakeHost();
  struct Case {
    const char* Value;
    bool Taken;
    // Left empty for the values taken, where LastError itself must be empty.
    const char* Said;  // a part of the refusal
  } cases[] = {
      {"ff15::1", true, ""},
      {"ff02::1:3", true, ""},
      {"ff12::7", true, ""},
      {"ff08::7", true, ""},
      {"ff0e::db8:7", true, ""},
      {"FF05::0001:0003", true, ""},
      {"ff02::1:3%skyt6a", true, ""},
      {"ff02::1:3%2", true, ""},
      {"ff01::1", false, "interface-local"},
      {"ff00::1", false, "reserved scope (0)"},
      {"ff0f::1", false, "reserved scope (f)"},
      {"ff05::1%skyt6a", false, "only a link-local group takes"},
      {"ff02::1%eth9", false, "'eth9', which no interface has"},
      {"ff02::1%9", false, "the index of no interface"},
      {"ff02::1%", false, "empty zone"},
      {"fd6b::1", false, "no multicast group"},
      {"::ffff:225.0.0.1", false, "mapped"},
      {"225.0.0.1", false, "IPv4 groups take TMulticastSocket"},
      {"", false, "no IPv6 address"},
      {"ff15::1 ", false, "no IPv6 address"},
      {"group", false, "no IPv6 address"},
  };
  for (const Case& c : cases) {
    TMulticastSocket6 s(nullptr);
    // The starting group differs from the default ff15::1, which is also the first case. Without
    // this write, taking that value would look the same as ignoring it.
    s.SetGroupAddress("ff12::1");
    s.SetGroupAddress(c.Value);
    // A value taken is kept as written, not normalised: FF05::0001:0003 reads back with its
    // capitals and zeros. A refused one leaves ff12::1 in place.
    EXPECT_EQ(s.GroupAddress(), c.Taken ? String(c.Value) : String("ff12::1")) << c.Value;
    if (c.Taken) {
      EXPECT_EQ(s.LastError(), "") << c.Value;
      continue;
    }
    EXPECT_NE(s.LastError().find(c.Said), String::npos) << c.Value << ": " << s.LastError();
    // With a start position of 0, rfind can match at the front alone, so this checks that the
    // message begins with the property's name.
    EXPECT_EQ(s.LastError().rfind("GroupAddress ", 0), 0u) << s.LastError();
    EXPECT_EQ(s.LastErrorCode(), TMulticastError::ValueRefused);
  }
  // A NUL ends no text early.
  TMulticastSocket6 s(nullptr);
  // The explicit length of 9 counts the seven characters of ff02::1, the NUL and the x. A reader
  // that stopped at the NUL would see a valid link-local group and take it.
  s.SetGroupAddress(String("ff02::1\0x", 9));
  EXPECT_EQ(s.GroupAddress(), TMulticastSocket6::kDefaultGroup);
}

// The component starts on fd6b::1, so a refused row keeps that address, while a taken row keeps
// the text as it was written, spaces and capitals included.
TEST(Writers6, LocalAddressTakesTheHostsIPv6AddressesInAnySpellingWithZones) {
  FakeHost();
  struct Case {
    const char* Value;
    const char* Kept;  // what LocalAddress holds after
    const char* Said;  // a part of the refusal; "" when taken
  } cases[] = {
      {"fd6b::1", "fd6b::1", ""},
      {"FD6B:0:0::0001", "FD6B:0:0::0001", ""},
      {" fd6b::1\t", " fd6b::1\t", ""},
      {"fe80::a%skyt6a", "fe80::a%skyt6a", ""},
      {"fe80::a%2", "fe80::a%2", ""},
      {"::1", "::1", ""},
      {"", "fd6b::1", ""},  // the first on an interface that carries multicast
      {"fe80::a", "fd6b::1", "takes its zone"},
      {"fe80::a%lo", "fd6b::1",
       "takes one of the host's IPv6 addresses: ::1, fd6b::1, "
       "fe80::a%skyt6a"},
      {"fd6b::d", "fd6b::1", "takes one"},  // on an interface that is down
      {"fd6b::9", "fd6b::1", "takes one"},
      {"127.0.0.1", "fd6b::1", "IPv4 takes TMulticastSocket"},
      {"   ", "fd6b::1", "takes one"},
  };
  for (const Case& c : cases) {
    TMulticastSocket6 s(nullptr);
    s.SetLocalIP(c.Value);
    EXPECT_EQ(s.LocalAddress(), c.Kept) << c.Value;
    // For a taken value Said is empty, and searching for an empty text succeeds at position 0. The
    // check after this one is what proves that no error was left.
    EXPECT_NE(s.LastError().find(c.Said), String::npos) << c.Value << ": " << s.LastError();
    EXPECT_EQ(s.LastError().empty(), *c.Said == '\0') << c.Value << ": " << s.LastError();
  }
}

TEST(Writers6, TheIPv4ClassPointsIPv6TextAtTheIPv6Class) {
  FakeHost();
  TMulticastSocket s(nullptr);
  s.SetGroupAddress("ff15::1");
  EXPECT_EQ(s.GroupAddress(), "225.0.0.1");
  EXPECT_EQ(s.LastError(),
            "GroupAddress 'ff15::1' refused: takes a multicast group from 224.0.1.0 to "
            "239.255.255.255; IPv6 groups take TMulticastSocket6");
  s.SetLocalIP("fd6b::1");
  EXPECT_NE(s.LastError().find("; IPv6 addresses take TMulticastSocket6"), String::npos);
  // IPv4 text that is no group says only the rule, as it always did.
  s.SetGroupAddress("10.0.0.1");
  EXPECT_EQ(s.LastError(),
            "GroupAddress '10.0.0.1' refused: takes a multicast group from 224.0.1.0 to "
            "239.255.255.255");
}

TEST(Writers6, DefaultsAndTheSharedWritersAsForIPv4) {
  FakeHost();
  TMulticastSocket6 s(nullptr);
  EXPECT_EQ(s.LocalAddress(), "fd6b::1");
  EXPECT_EQ(s.GroupAddress(), "ff15::1");
  EXPECT_EQ(s.GroupPort(), 6000);
  EXPECT_EQ(s.SendBufSize(), 16384);
  EXPECT_EQ(s.RecvBufSize(), 16384);
  EXPECT_TRUE(s.CanRead());
  EXPECT_TRUE(s.CanWrite());
  EXPECT_FALSE(s.Actived());
  // 2047 is one below the lowest size taken, and 63488 further down is the highest itself, so the
  // two writes test both ends of the range.
  s.SetSendBufSize(2047);
  EXPECT_EQ(s.LastError(), "SendBufSize 2047 refused: takes 2048 to 63488");
  s.SetRecvBufSize(63488);
  EXPECT_EQ(s.RecvBufSize(), 63488);
  // Unlike the buffer sizes, a port of -1 is kept by the writer and reads back unchanged.
  s.SetGroupPort(-1);
  EXPECT_EQ(s.GroupPort(), -1);
  EXPECT_EQ(s.SourceAddress(), "");
  EXPECT_EQ(s.TimeToLive(), 10);
  EXPECT_TRUE(s.MulticastLoop());
  EXPECT_EQ(s.KernelRecvBufSize(), 0);
  // TMulticastSocket's names, kinds and defaults in its order; the addresses have their own.
  auto described = [](const TClassInfo& type) {
    // Makes one "name:kind:default" text for each property, in the order of registration. A
    // property without a default shows "-", and so does GroupAddress, since its default differs
    // between the classes. Comparing the two vectors therefore also compares the order and the
    // number of properties.
    std::vector<String> out;
    for (const auto& p : type.Properties)
      out.push_back(p.Name + ":" + TypeKindName(p.Kind) + ":" +
                    (p.Default && p.Name != "GroupAddress" ? p.Text(*p.Default) : "-"));
    return out;
  };
  EXPECT_EQ(described(TMulticastSocket::StaticClassType()),
            described(TMulticastSocket6::StaticClassType()));
  // A host without IPv6 addresses: nothing to take, not even the empty text.
  SocketDouble::Get().SetInterfaceAddresses(std::vector<FakeInterfaceAddress>{});
  // Made after the list was emptied, so the constructor finds no address to pick and LocalAddress
  // stays empty.
  TMulticastSocket6 bare(nullptr);
  EXPECT_EQ(bare.LocalAddress(), "");
  // Empty text normally asks for the first address that carries multicast. With none listed, the
  // error is NoHostAddress and not ValueRefused.
  bare.SetLocalIP("");
  EXPECT_EQ(bare.LastErrorCode(), TMulticastError::NoHostAddress);
  EXPECT_EQ(bare.LastError(),
            "LocalAddress '' refused: takes one of the host's IPv6 addresses, and the host lists "
            "none");
}

// Writes and reads go through the registered property information instead of the class's own
// methods, so the table also covers that route. Each case gets a new component, so a refused value
// reads back as the default: '' for SourceAddress, 10 for TimeToLive, 0 for KernelRecvBufSize.
TEST(Writers6, TheJoinAndSendOptionsTakeIPv6SourcesAndTheHopLimit) {
  FakeHost();
  const String rule =
      "takes empty to join from any source, or the IPv6 unicast addresses of the senders to join "
      "from, separated by commas";
  struct Case {
    const char* Property;
    TPropValue Value;
    // Form notation puts control characters outside the quotes by number, so a trailing tab reads
    // as #9 after the closing quote.
    const char* Read;  // the property's value afterwards, in form notation
    const char* Said;  // the reason after "refused: "; "" when taken
  } cases[] = {
      {"SourceAddress", String("2001:db8::9"), "'2001:db8::9'", ""},
      {"SourceAddress", String(" 2001:DB8::9 ,fd6b::2\t"), "' 2001:DB8::9 ,fd6b::2'#9", ""},
      {"SourceAddress", String("fe80::9%skyt6a, fe80::8"), "'fe80::9%skyt6a, fe80::8'", ""},
      {"SourceAddress", String("ff3e::1"), "''", "ff3e::1 is a multicast address"},
      {"SourceAddress", String("::"), "''", ":: is the unspecified address, no sender"},
      {"SourceAddress", String("10.0.0.9"), "''",
       "'10.0.0.9' is an IPv4 address (IPv4 sources take TMulticastSocket)"},
      {"SourceAddress", String("::ffff:10.0.0.9"), "''",
       "'::ffff:10.0.0.9' is an IPv4 address mapped into IPv6"},
      {"SourceAddress", String("2001:db8::9, 2001:DB8:0::9"), "''", "names 2001:DB8:0::9 twice"},
      {"SourceAddress", String("2001:db8::9,"), "''", "has an empty entry between commas"},
      {"SourceAddress", String(" "), "''", "names no address"},
      {"SourceAddress", String("fe80::9%eth9"), "''",
       "'fe80::9%eth9' has the zone 'eth9', which no interface has"},
      {"SourceAddress", String("2001:db8::9%skyt6a"), "''",
       "2001:db8::9%skyt6a has a zone, which only a link-local address takes"},
      {"SourceAddress", String("2001:db8::9\0", 12), "''", "'2001:db8::9'#0 holds a NUL"},
      {"TimeToLive", std::int32_t{0}, "0", ""},
      {"TimeToLive", std::int32_t{255}, "255", ""},
      {"TimeToLive", std::int32_t{256}, "10",
       "takes 0 to 255: the hop limit of the datagrams sent to the group"},
      {"MulticastLoop", false, "False", ""},
      {"KernelRecvBufSize", std::int32_t{1 << 22}, "4194304", ""},
      {"KernelRecvBufSize", std::int32_t{2047}, "0", "takes 0 (the group socket's buffer"},
  };
  for (const Case& c : cases) {
    TMulticastSocket6 s(nullptr);
    // The pointer is used without a check, so a Property in the table must be the exact name of a
    // registered one.
    const TPropInfo& p = *GetPropInfo(s.ClassType(), c.Property);
    p.Set(s, c.Value);
    EXPECT_EQ(p.Text(p.Get(s)), c.Read) << c.Property << " " << p.Text(c.Value);
    if (*c.Said == '\0') {
      EXPECT_EQ(s.LastError(), "") << c.Read;
      continue;
    }
    const String error = s.LastError();
    EXPECT_EQ(s.LastErrorCode(), TMulticastError::ValueRefused) << error;
    // The message quotes a text value in form notation, which makes a NUL visible as #0, and shows
    // a number plainly, as in "TimeToLive 256".
    const String head = p.Kind == TTypeKind::tkString
                            ? String(c.Property) + " " + FormQuoteShort(std::get<String>(c.Value))
                            : String(c.Property) + " " + p.Text(c.Value);
    // The 10 is the length of " refused: ". Just the start of the message is compared, up to the
    // end of Said, so a case may give the first part of a longer reason, as the one for
    // KernelRecvBufSize 2047 does.
    EXPECT_EQ(error.substr(0, head.size() + 10 + std::strlen(c.Said)),
              head + " refused: " + c.Said);
    if (p.Name == "SourceAddress") {
      // Whatever the particular reason, a refused SourceAddress ends with the general rule.
      EXPECT_EQ(error.substr(error.size() - rule.size()), rule);
    }
  }
}

// The resolver's addresses come first and as given, so its repeated 2001:db8::5 stays twice. The
// interfaces then add what is not yet named: ::1 and fe80::a with its zone, but not fd6b::1 again,
// nor fd6b::d, whose interface is down.
TEST(HostAddresses6, ResolverFirstThenInterfacesWithZonesEachOnce) {
  FakeHost();
  SocketDouble::Get().SetHostAddresses6(
      std::vector<std::string>{"2001:db8::5", "fd6b::1", "2001:db8::5"});
  TStringList list;
  list.Add("kept");
  // Adds to the list without clearing it, so the entry already there stays in front.
  TMulticastSocket6::LocalIPs(list);
  EXPECT_EQ(list.Items(), (std::vector<String>{"kept", "2001:db8::5", "fd6b::1", "2001:db8::5",
                                               "::1", "fe80::a%skyt6a"}));
  const auto host = TMulticastSocket6::HostAddresses();
  ASSERT_EQ(host.size(), 5u);
  // fd6b::1 is known from both sides: it keeps its place and mark from the resolver, and takes its
  // interface and multicast ability from the interface list.
  EXPECT_TRUE(host[1].FromResolver);
  EXPECT_EQ(host[1].Interface, "skyt6a");
  EXPECT_TRUE(host[1].Multicast);
  EXPECT_EQ(host[3].Interface, "lo");
  EXPECT_FALSE(host[3].Multicast);  // Linux carries no IPv6 multicast over lo
  // The resolver named 2001:db8::5, but no interface has it, so its interface is empty.
  EXPECT_EQ(host[0].Interface, "");
  // The empty text gets the first address on an interface that carries multicast.
  String address;
  // The argument is also the result: the address chosen is written into it. 2001:db8::5 comes
  // first in the list but is on no interface, so the choice falls on fd6b::1.
  EXPECT_TRUE(TMulticastSocket6::LocalIPValid(address));
  EXPECT_EQ(address, "fd6b::1");
  // The lookups fail: the interfaces alone.
  SocketDouble::Get().Fail("gethostbyname6");
  TStringList alone;
  TMulticastSocket6::LocalIPs(alone);
  // fd6b::1 now comes from its interface, and so stands after ::1 in the order of the interfaces.
  EXPECT_EQ(alone.Items(), (std::vector<String>{"::1", "fd6b::1", "fe80::a%skyt6a"}));
}

// Each case builds a component on the usual host, then changes the host or the properties, and
// opens it. The failure must leave the component closed, with its reason in LastError and no
// socket left open.
TEST(Open6, FailsWithItsReasonHoldingNothing) {
  FakeHost();
  struct Case {
    const char* What;
    void (*Arrange)(TMulticastSocket6&);
    const char* Said;
  } cases[] = {
      {"no IPv6 in the kernel",
       [](TMulticastSocket6&) { SocketDouble::Get().FailEvery("socket", EAFNOSUPPORT); },
       "socket AF_INET6 SOCK_DGRAM 17: Address family not supported by protocol (this host has "
       "no IPv6)"},
      {"on loopback", [](TMulticastSocket6& s) { s.SetLocalIP("::1"); },
       "LocalAddress ::1: the interface lo carries no IPv6 multicast (Linux routes none over "
       "loopback)"},
      {"a group of another link",
       [](TMulticastSocket6& s) {
         // The new list has to come before the group is written, because the writer refuses a zone
         // that no interface has. With skyt6b present the write succeeds, and the mismatch with
         // LocalAddress shows at the open.
         SocketDouble::Get().SetInterfaceAddresses(std::vector<FakeInterfaceAddress>{
             {"skyt6a", "", true, "fd6b::1"}, {"skyt6b", "", true, "fd6b::2"}});
         s.SetLocalIP("fd6b::1");
         s.SetGroupAddress("ff02::1%skyt6b");
       },
       "GroupAddress ff02::1%skyt6b names another interface than LocalAddress fd6b::1 (skyt6a)"},
      {"a source of another link",
       [](TMulticastSocket6& s) {
         SocketDouble::Get().SetInterfaceAddresses(std::vector<FakeInterfaceAddress>{
             {"skyt6a", "", true, "fd6b::1"}, {"skyt6b", "", true, "fd6b::2"}});
         s.SetLocalIP("fd6b::1");
         // fd6b::5 has no zone and passes. The message names the second entry, whose zone is the
         // other link.
         s.SetSourceAddress("fd6b::5, fe80::b%skyt6b");
       },
       "SourceAddress fe80::b%skyt6b names another interface than LocalAddress fd6b::1 (skyt6a)"},
      {"an address that went",
       [](TMulticastSocket6&) {
         // The component already holds fd6b::1 from its construction. Replacing the list
         // afterwards shows that the open looks the address up again.
         SocketDouble::Get().SetInterfaceAddresses(
             std::vector<FakeInterfaceAddress>{{"skyt6a", "", true, "fd6b::2"}});
       },
       "LocalAddress fd6b::1 is on no interface of this host"},
  };
  for (const Case& c : cases) {
    // Repeated for each case because some cases replace the list, and the component below must
    // start on fd6b::1.
    FakeHost();
    TMulticastSocket6 s(nullptr);
    c.Arrange(s);
    // Drops the calls made so far, so that the sockets examined below are those of the open alone.
    SocketDouble::Get().ClearCalls();
    s.SetActived(true);
    EXPECT_FALSE(s.Actived()) << c.What;
    EXPECT_EQ(s.SocketHandle(), -1) << c.What;
    EXPECT_EQ(s.LastError(), c.Said) << c.What;
    // Whatever was made was closed again.
    for (const auto& made : SocketDouble::Get().Calls("socket")) {
      // A socket call that failed gave no descriptor, so there is nothing to close.
      if (made.Result < 0) continue;
      const auto on = SocketDouble::Get().CallsOn(static_cast<int>(made.Result));
      EXPECT_EQ(on.back().Name, "close") << c.What;
    }
    // Keeps a failure set by one case, such as that of every socket call, from reaching the next.
    SocketDouble::Get().Reset();
  }
}

}  // namespace
}  // namespace skylark
