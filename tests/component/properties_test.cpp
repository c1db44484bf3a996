/*
 * Pins down how a TMulticastSocket is configured: what it starts with, which values its writers
 * take, and what it reports when they don't. SocketDouble stands in for the system's calls, so a
 * test decides which addresses the host has and which call fails, and does so before the socket is
 * built, because the constructor already looks them up. The same rules are then checked through
 * the published property list, where values travel as TPropValue or as form text and reach the
 * same writers. Tests that open the component declare their collectors first, so that the socket
 * is destroyed before them.
 */
#include <skylark/MulticastSocket.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include <skylark/core/ClassRegistry.h>
#include <skylark/design/DatagramHooks.h>
#include "platform/sockets.h"
#include "tests/support/Collector.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::SocketDouble;
using Items = std::vector<String>;

// A host without addresses and a failed lookup are both survivable: construction succeeds and
// LocalAddress is just empty. With several addresses, the first one becomes the default.
TEST(Construction, DefaultsOnHostsWithAndWithoutAddresses) {
  struct Case {
    const char* What;
    void (*Arrange)();
    String Local;
  } cases[] = {
      {"addresses",
       [] {
         SocketDouble::Get().SetHostAddresses(Items{"127.0.0.1", "10.0.0.9"});
       },
       "127.0.0.1"},
      {"no address", [] { SocketDouble::Get().SetHostAddresses(Items{}); }, ""},
      {"lookup fails", [] { SocketDouble::Get().Fail("gethostbyname"); }, ""},
  };
  for (const auto& c : cases) {
    SocketDouble::Get().Reset();
    // The constructor also asks for the interface addresses, so that list is emptied here. What
    // LocalAddress then holds can only come from the host lookup that the case arranges next.
    SocketDouble::Get().SetInterfaceAddresses(std::vector<test::FakeInterfaceAddress>{});
    c.Arrange();
    TMulticastSocket s(nullptr);
    EXPECT_EQ(s.LocalAddress(), c.Local) << c.What;
    EXPECT_TRUE(s.CanRead());
    EXPECT_TRUE(s.CanWrite());
    EXPECT_EQ(s.SendBufSize(), 16384);
    EXPECT_EQ(s.RecvBufSize(), 16384);
    EXPECT_EQ(s.GroupAddress(), "225.0.0.1");
    EXPECT_EQ(s.GroupPort(), 6000);
    EXPECT_FALSE(s.Actived());
    EXPECT_FALSE(s.OnDataArrive());
    EXPECT_EQ(s.SocketHandle(), sys::kNoSocket);
  }
}

// The exact count proves that no descriptor is created at construction: these three lookups are
// all that is recorded. A socket call added to the constructor would fail here.
TEST(Construction, LooksTheHostUpBeforeEnteringTheOwnersListAndMakesNoSocketCall) {
  TComponent owner(nullptr);
  // Cleared after the owner is built, so that only calls made by the socket's own constructor are
  // counted.
  SocketDouble::Get().ClearCalls();
  auto* s = new TMulticastSocket(&owner);
  auto calls = SocketDouble::Get().Calls();
  // An assertion rather than an expectation, since the next lines index three entries.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Name, "gethostname");
  EXPECT_EQ(calls[1].Name, "gethostbyname");
  EXPECT_EQ(calls[2].Name, "getifaddrs");
  EXPECT_EQ(owner.Components(0), s);
}

// Both bounds are inclusive, and the values one step outside them, 2047 and 63489, are refused.
// The refusal is silent to the caller: no clamping takes place, so 2047 leaves 16384 and not 2048.
TEST(Writers, BufferSizesTakeOnly2048To63488) {
  struct Case {
    std::int32_t Value;
    bool Taken;
  } cases[] = {{2048, true}, {63488, true}, {4096, true},     {2047, false},   {63489, false},
               {0, false},   {-1, false},   {INT_MIN, false}, {INT_MAX, false}};
  for (auto [value, taken] : cases) {
    TMulticastSocket s(nullptr);
    s.SetSendBufSize(value);
    s.SetRecvBufSize(value);
    EXPECT_EQ(s.SendBufSize(), taken ? value : 16384) << value;
    EXPECT_EQ(s.RecvBufSize(), taken ? value : 16384) << value;
  }
}

TEST(Writers, GroupAddressTakesOnly224_0_1_0To239_255_255_255AsWritten) {
  struct Case {
    const char* Value;
    bool Taken;
  } cases[] = {{"224.0.1.0", true},        {"239.255.255.255", true},
               {"230.1.2.3", true},        {"224.0.0.255", false},
               {"224.0.0.1", false},       {"240.0.0.0", false},
               {"255.255.255.255", false}, {"10.1.2.3", false},
               {"127.0.0.1", false},       {"", false},
               {"not an address", false},  {"239.256.0.1", false}};
  for (auto [value, taken] : cases) {
    TMulticastSocket s(nullptr);
    s.SetGroupAddress(value);
    EXPECT_EQ(s.GroupAddress(), taken ? value : "225.0.0.1") << value;
  }
}

// No range check applies here, unlike the buffer sizes. The reader gives back 70000 as written,
// although an open uses just its low 16 bits, which make port 4464 (70000 - 65536).
TEST(Writers, GroupPortStoresAnyValueUnchanged) {
  for (std::int32_t value : {70000, -1, 0, 65535, INT_MIN}) {
    TMulticastSocket s(nullptr);
    s.SetGroupPort(value);
    EXPECT_EQ(s.GroupPort(), value);
  }
}

TEST(Writers, LocalAddressMustBeAHostAddressAndIsStoredAsWritten) {
  const Items two{"127.0.0.1", "127.0.0.2"};
  struct Case {
    Items Host;
    String Value;
    String After;  // each starts from "127.0.0.2" where the host has it
  } cases[] = {
      {two, "", "127.0.0.1"},
      {two, "127.0.0.1", "127.0.0.1"},
      {two, " 127.0.0.1\t", " 127.0.0.1\t"},
      {two, "127.000.0.1", "127.0.0.2"},
      {two, "   ", "127.0.0.2"},
      {two, "127.0.0.3", "127.0.0.2"},
      {{}, "", ""},
      {{}, "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SocketDouble::Get().SetHostAddresses(c.Host);
    TMulticastSocket s(nullptr);
    s.SetLocalIP("127.0.0.2");
    s.SetLocalIP(c.Value);
    EXPECT_EQ(s.LocalAddress(), c.After) << '"' << c.Value << '"';
  }
}

TEST(Writers, BooleansAreAlwaysTakenWhileClosed) {
  TMulticastSocket s(nullptr);
  s.SetCanRead(false);
  s.SetCanWrite(false);
  EXPECT_FALSE(s.CanRead());
  EXPECT_FALSE(s.CanWrite());
}

// The four after GroupPort extend the component's nine; like every configuration property they
// come before Actived, whose restoring opens the component.
TEST(PublishedProperties, NameTagThenTheConfigurationThenActivedAndOnDataArriveWithDefaults) {
  struct Expected {
    const char* Name;
    TTypeKind Kind;
    // No value here means that the property declares no default, which holds for the strings and
    // the event. That differs from a default of 0 or False.
    std::optional<TPropValue> Default;
  } expected[] = {
      {"Name", TTypeKind::tkString, std::nullopt},
      {"Tag", TTypeKind::tkInteger, std::int32_t{0}},
      {"LocalAddress", TTypeKind::tkString, std::nullopt},
      {"CanRead", TTypeKind::tkBoolean, true},
      {"CanWrite", TTypeKind::tkBoolean, true},
      {"SendBufSize", TTypeKind::tkInteger, std::int32_t{16384}},
      {"RecvBufSize", TTypeKind::tkInteger, std::int32_t{16384}},
      {"GroupAddress", TTypeKind::tkString, std::nullopt},
      {"GroupPort", TTypeKind::tkInteger, std::int32_t{6000}},
      {"SourceAddress", TTypeKind::tkString, std::nullopt},
      {"TimeToLive", TTypeKind::tkInteger, std::int32_t{10}},
      {"MulticastLoop", TTypeKind::tkBoolean, true},
      {"KernelRecvBufSize", TTypeKind::tkInteger, std::int32_t{0}},
      {"Actived", TTypeKind::tkBoolean, false},
      {"OnDataArrive", TTypeKind::tkMethod, std::nullopt},
  };
  // Nothing in this test registers the class, so finding it by name shows that linking it in is
  // enough.
  const TClassInfo* info = FindClass("TMulticastSocket");
  ASSERT_NE(info, nullptr) << "the class is registered at load";
  auto props = GetPropList(*info);
  // Must stop the test on a mismatch, because the loop below indexes the expected table by the
  // position in the real list.
  ASSERT_EQ(props.size(), std::size(expected));
  for (std::size_t i = 0; i < props.size(); ++i) {
    EXPECT_EQ(props[i]->Name, expected[i].Name);
    EXPECT_EQ(props[i]->Kind, expected[i].Kind) << expected[i].Name;
    EXPECT_EQ(props[i]->Default, expected[i].Default) << expected[i].Name;
    EXPECT_TRUE(props[i]->Stored) << expected[i].Name;
  }
}

TEST(PublishedProperties, ReadAndWriteThroughTheFrameworkGoThroughTheWriters) {
  // Created by name with no owner, so the test has to hold and delete the component itself.
  std::unique_ptr<TComponent> c(CreateComponent("TMulticastSocket", nullptr));
  const TClassInfo& info = c->ClassType();
  // The value 1 is below 2048. Reading 16384 back afterwards proves that Set calls the checking
  // writer and does not store into the field directly.
  GetPropInfo(info, "SendBufSize")->Set(*c, std::int32_t{1});  // refused
  GetPropInfo(info, "GroupPort")->Set(*c, std::int32_t{7000});
  GetPropInfo(info, "GroupAddress")->Set(*c, String("239.1.1.1"));
  EXPECT_EQ(GetPropInfo(info, "SendBufSize")->Get(*c), TPropValue(std::int32_t{16384}));
  EXPECT_EQ(GetPropInfo(info, "GroupPort")->Get(*c), TPropValue(std::int32_t{7000}));
  EXPECT_EQ(GetPropInfo(info, "GroupAddress")->Get(*c), TPropValue(String("239.1.1.1")));
  EXPECT_EQ(GetPropInfo(info, "LocalAddress")->Get(*c), TPropValue(String("127.0.0.1")));
}

// The lookup result is dereferenced unchecked, so the name has to be one that the class publishes.
const TPropInfo& Described(const char* name) {
  return *GetPropInfo(TMulticastSocket::StaticClassType(), name);
}

// Rule texts take the component and are built at the call, not when the class is registered. The
// last check shows it: the host list is emptied under an existing socket, and its LocalAddress
// rule changes with it.
TEST(Descriptions, EachRuleIsTheComponentsOwnComputedNow) {
  SocketDouble::Get().SetHostAddresses(Items{"127.0.0.1", "10.0.0.5"});
  TMulticastSocket s(nullptr);
  const struct {
    const char* Prop;
    const char* Rule;
  } cases[] = {
      {"LocalAddress", "takes one of the host's addresses: 127.0.0.1, 10.0.0.5"},
      {"CanRead", "takes True or False: whether the open joins the group and receives"},
      {"CanWrite", "takes True or False: whether the open prepares for sending to the group"},
      {"SendBufSize", "takes 2048 to 63488"},
      {"RecvBufSize", "takes 2048 to 63488"},
      {"GroupAddress", "takes a multicast group from 224.0.1.0 to 239.255.255.255"},
      {"GroupPort", "takes any 32-bit integer, of which the open uses the low 16 bits"},
      {"Actived",
       "takes True to open on LocalAddress:GroupPort and join GroupAddress, False to "
       "close"},
      {"OnDataArrive",
       "takes a method of the form's root, or none; while open with a handler it "
       "keeps that handler"},
  };
  for (const auto& c : cases) EXPECT_EQ(Described(c.Prop).Rule(s), c.Rule);
  SocketDouble::Get().SetHostAddresses(Items{});
  EXPECT_EQ(Described("LocalAddress").Rule(s),
            "takes one of the host's addresses, and the host lists none");
}

TEST(Descriptions, SetAnswersTakenOrRefusedWithTheValueKeptAndTheWritersReason) {
  struct Case {
    const char* Prop;
    const char* Text;  // in form notation
    bool Taken;
    const char* Kept;
    const char* Reason;
  } cases[] = {
      {"GroupAddress", "'239.1.2.300'", false, "'225.0.0.1'",
       "GroupAddress '239.1.2.300' refused: takes a multicast group from 224.0.1.0 to "
       "239.255.255.255"},
      {"GroupAddress", "'239.1.2.3'", true, "'239.1.2.3'", ""},
      {"LocalAddress", "''", true, "'127.0.0.1'", ""},  // empty: the host's first address
      {"LocalAddress", "' 127.0.0.1'#9", true, "' 127.0.0.1'#9", ""},
      {"LocalAddress", "'127.0.0.2'", false, "'127.0.0.1'",
       "LocalAddress '127.0.0.2' refused: takes one of the host's addresses: 127.0.0.1"},
      {"SendBufSize", "2047", false, "16384", "SendBufSize 2047 refused: takes 2048 to 63488"},
      {"RecvBufSize", "63488", true, "63488", ""},
      {"GroupPort", "-1", true, "-1", ""},
      {"CanRead", "False", true, "False", ""},
  };
  for (const Case& c : cases) {
    TMulticastSocket s(nullptr);
    const TPropInfo& prop = Described(c.Prop);
    const TSetResult r = prop.Set(s, prop.Parse(c.Text));
    EXPECT_EQ(r.Taken, c.Taken) << c.Prop << " " << c.Text;
    EXPECT_EQ(prop.Text(r.Kept), c.Kept) << c.Prop << " " << c.Text;
    EXPECT_EQ(r.Reason, c.Reason) << c.Prop << " " << c.Text;
    // The result's reason and the component's LastError must agree, including both being empty
    // after a value is taken.
    EXPECT_EQ(s.LastError(), c.Reason);
  }
}

TEST(Descriptions, AFailedOpenIsActivedsRefusalWithTheStepThatFailed) {
  const test::Endpoint at = test::FreshEndpoint();
  auto s = test::LoopbackSocket(at);
  // Fails a single bind, so the first open below is refused and the second, on the same component
  // and endpoint, succeeds. That also shows that a failed open leaves the component fit to be
  // opened again.
  SocketDouble::Get().Fail("bind", -1, 1, EADDRINUSE);
  const TSetResult r = Described("Actived").Set(*s, true);
  EXPECT_FALSE(r.Taken);
  EXPECT_EQ(r.Kept, TPropValue(false));
  EXPECT_EQ(r.Reason, "Actived True refused: the open failed: bind 127.0.0.1:" +
                          std::to_string(at.Port) + ": Address already in use");
  EXPECT_TRUE(Described("Actived").Set(*s, true).Taken);
  EXPECT_EQ(s->LastError(), "");
}

// The write that clears the error need not be to the property that was refused: a bad GroupAddress
// is cleared by a good GroupPort. Quoting in the reason follows form notation, so a tab becomes #9
// and a quote is doubled.
TEST(Writers, LastErrorTellsARefusedValueInFormNotationAndATakenOneClearsIt) {
  using Call = std::function<void(TMulticastSocket&)>;
  // Long enough to be cut in the message: 58 characters and their two quotes make 60, and an
  // ellipsis marks the rest.
  const String longText(300, 'x');
  const String rule = " refused: takes a multicast group from 224.0.1.0 to 239.255.255.255";
  struct Case {
    Call Refused;
    String Reason;
    Call Taken;
    std::error_code Code = TMulticastError::ValueRefused;
  } cases[] = {
      {[](auto& s) { s.SetSendBufSize(100); }, "SendBufSize 100 refused: takes 2048 to 63488",
       [](auto& s) { s.SetSendBufSize(2048); }},
      {[](auto& s) { s.SetRecvBufSize(INT_MIN); },
       "RecvBufSize -2147483648 refused: takes 2048 to 63488",
       [](auto& s) { s.SetRecvBufSize(63488); }},
      {[](auto& s) { s.SetGroupAddress("239.1.2.300"); }, "GroupAddress '239.1.2.300'" + rule,
       [](auto& s) { s.SetGroupAddress("239.1.2.3"); }},
      {[](auto& s) { s.SetGroupAddress("a\tb'"); }, "GroupAddress 'a'#9'b'''" + rule,
       [](auto& s) { s.SetGroupPort(7000); }},
      {[&](auto& s) { s.SetGroupAddress(longText); },
       "GroupAddress '" + String(58, 'x') + "'\u2026" + rule, [](auto& s) { s.SetCanRead(false); }},
      {[](auto& s) { s.SetLocalIP("   "); },
       "LocalAddress '   ' refused: takes one of the host's addresses: 127.0.0.1",
       [](auto& s) { s.SetLocalIP(""); }},
      // The address parser stops at a NUL: what comes before it is no reason to take the text.
      {[](auto& s) { s.SetGroupAddress(String("225.0.0.1\0x", 11)); },
       "GroupAddress '225.0.0.1'#0'x'" + rule, [](auto& s) { s.SetGroupAddress("225.0.0.1"); }},
      {[](auto& s) { s.SetLocalIP(String("127.0.0.1\0", 10)); },
       "LocalAddress '127.0.0.1'#0 refused: takes one of the host's addresses: 127.0.0.1",
       [](auto& s) { s.SetLocalIP("127.0.0.1"); }},
      {[](auto& s) { s.SetSendBufSize(0); }, "SendBufSize 0 refused: takes 2048 to 63488",
       [](auto& s) { s.SetCanWrite(false); }},
      {[](auto& s) { s.SetSendBufSize(0); }, "SendBufSize 0 refused: takes 2048 to 63488",
       [](auto& s) { s.SetActived(false); }},  // the value it holds: taken
      {[](auto& s) {
         // Emptied after the socket was constructed, so the empty address, normally taken, has no
         // first address to stand for. This gives a different code from an ordinary refusal.
         SocketDouble::Get().SetHostAddresses(Items{});
         s.SetLocalIP("");
       },
       "LocalAddress '' refused: takes one of the host's addresses, and the host lists none",
       [](auto& s) {
         SocketDouble::Get().SetHostAddresses(Items{"127.0.0.1"});
         s.SetLocalIP("");
       },
       TMulticastError::NoHostAddress},
  };
  for (const Case& c : cases) {
    TMulticastSocket s(nullptr);
    c.Refused(s);
    EXPECT_EQ(s.LastError(), c.Reason);
    EXPECT_EQ(s.LastErrorCode(), c.Code) << c.Reason;
    c.Taken(s);
    EXPECT_EQ(s.LastError(), "") << "after " << c.Reason;
    EXPECT_FALSE(s.LastErrorCode()) << "after " << c.Reason;
  }
}

// The rows share one open component and run in order. The first handler is taken because none is
// assigned yet, and only then is the second ignored. Writes that would change nothing, such as
// CanWrite True, are still reported as ignored, but SetActived(true) counts as taken and clears
// the error.
TEST(Writers, WhileOpenEveryConfigurationWriterSaysItIsIgnored) {
  using Call = std::function<void(TMulticastSocket&)>;
  test::Collector first, second;
  auto s = test::LoopbackSocket(test::FreshEndpoint());
  s->SetActived(true);
  ASSERT_TRUE(s->Actived()) << s->LastError();
  const struct {
    Call Write;
    String Reason;
  } cases[] = {
      {[](auto& s) { s.SetLocalIP("127.0.0.1"); },
       "LocalAddress '127.0.0.1' ignored: the component is open"},
      {[](auto& s) { s.SetCanRead(false); }, "CanRead False ignored: the component is open"},
      {[](auto& s) { s.SetCanWrite(true); }, "CanWrite True ignored: the component is open"},
      {[](auto& s) { s.SetSendBufSize(4096); }, "SendBufSize 4096 ignored: the component is open"},
      {[](auto& s) { s.SetRecvBufSize(4096); }, "RecvBufSize 4096 ignored: the component is open"},
      {[](auto& s) { s.SetGroupAddress("239.1.1.1"); },
       "GroupAddress '239.1.1.1' ignored: the component is open"},
      {[](auto& s) { s.SetGroupPort(7000); }, "GroupPort 7000 ignored: the component is open"},
      {[&](auto& s) { s.SetOnRecv(first.Handler()); }, ""},  // none assigned yet: taken
      {[&](auto& s) { s.SetOnRecv(second.Handler()); },
       "OnDataArrive ignored: the component is open with a handler assigned"},
      {[](auto& s) { s.SetActived(true); }, ""},
      {[](auto& s) { s.SetSendBufSize(4096); }, "SendBufSize 4096 ignored: the component is open"},
      {[](auto& s) { s.SetActived(false); }, ""},
  };
  for (const auto& c : cases) {
    c.Write(*s);
    EXPECT_EQ(s->LastError(), c.Reason);
    EXPECT_EQ(s->LastErrorCode(), c.Reason.empty()
                                      ? std::error_code()
                                      : make_error_code(TMulticastError::IgnoredWhileOpen))
        << c.Reason;
  }
  // Read after the last row has closed the component: ignored writes are dropped, not held back
  // until the close.
  EXPECT_EQ(s->SendBufSize(), 16384);
  EXPECT_EQ(s->OnDataArrive(), first.Handler());
}

// What a host shows read-only before an edit is made: exactly what the writers ignore.
TEST(Descriptions, WhileOpenTheConfigurationIsFrozenAndSaysHowToChangeIt) {
  test::Collector handler;
  auto s = test::LoopbackSocket(test::FreshEndpoint());
  // Collects the names in published order, so the comparisons below check order as well as
  // membership. Actived must stay out of the list, since setting it to False is the way to thaw
  // the others.
  auto frozen = [&] {
    std::vector<String> names;
    for (const TPropInfo* p : GetPropList(s->ClassType()))
      if (!p->Frozen(*s).empty()) names.push_back(p->Name);
    return names;
  };
  EXPECT_EQ(frozen(), Items{});
  s->SetActived(true);
  ASSERT_TRUE(s->Actived()) << s->LastError();
  const Items configuration{"LocalAddress", "CanRead",       "CanWrite",         "SendBufSize",
                            "RecvBufSize",  "GroupAddress",  "GroupPort",        "SourceAddress",
                            "TimeToLive",   "MulticastLoop", "KernelRecvBufSize"};
  EXPECT_EQ(frozen(), configuration);
  EXPECT_EQ(Described("GroupPort").Frozen(*s),
            "is frozen while the component is open: set Actived to False to change it");
  // Until this assignment OnDataArrive was not frozen, because an open component without a handler
  // still takes one. Assigning it is what freezes it.
  s->SetOnRecv(handler.Handler());
  Items withHandler = configuration;
  withHandler.push_back("OnDataArrive");
  EXPECT_EQ(frozen(), withHandler);
  EXPECT_EQ(Described("OnDataArrive").Frozen(*s),
            "keeps its handler while the component is open: set Actived to False to change it");
  s->SetActived(false);
  EXPECT_EQ(frozen(), Items{});
}

// The length a host should expect follows SendBufSize, not RecvBufSize: 4096 is written to the
// former while the latter keeps 16384.
TEST(Descriptions, OnDataArriveTakesTheDatagramHandlersThatHostsMake) {
  const TPropInfo& prop = Described("OnDataArrive");
  const TDatagramHandler* hooks = DatagramHandlerOf(prop);
  ASSERT_NE(hooks, nullptr);
  TMulticastSocket s(nullptr);
  s.SetSendBufSize(4096);
  ASSERT_NE(hooks->ReceiveLengthOf, nullptr);
  EXPECT_EQ(hooks->ReceiveLengthOf(s), 4096);
  std::vector<std::string> calls;
  // Copies a fixed three bytes instead of Len, which is -1 in the first call below and would be no
  // usable length.
  TDatagramSink sink = [&](const TDatagramCall& call) {
    calls.push_back(std::string(static_cast<const char*>(call.Buffer), 3) + " " +
                    std::to_string(call.Len) + " " + call.FromIP + ":" +
                    std::to_string(call.FromPort));
  };
  EXPECT_TRUE(prop.Set(s, hooks->Make(&sink)).Taken);
  // Calls the stored handler directly on a closed component, so no receive thread is involved and
  // the sink runs at once on this thread.
  s.OnDataArrive()("abc", -1, "127.0.0.1", 7);
  EXPECT_EQ(calls, std::vector<std::string>{"abc -1 127.0.0.1:7"});
  TUDPOnRecv::FromMethod(hooks->Make(nullptr))("abc", 3, "127.0.0.1", 7);  // does nothing
  EXPECT_EQ(calls.size(), 1u);
  // No other property's handlers receive datagrams.
  for (const TPropInfo* p : GetPropList(TMulticastSocket::StaticClassType())) {
    // A host may tell the datagram event from the other properties by this null alone.
    if (p != &prop) {
      EXPECT_EQ(DatagramHandlerOf(*p), nullptr) << p->Name;
    }
  }
}

// The sender returns the reason as text, the same text that LastError holds. Length is checked
// before the open state: on the same closed socket, 3 bytes are answered with "not open" but 70000
// bytes with the limit, 65507, which is 65535 less 20 bytes of IP header and 8 of UDP header.
TEST(Descriptions, AHostSendsThroughTheComponentAndIsToldWhyNot) {
  const TSendDatagram send = DatagramSenderOf(TMulticastSocket::StaticClassType());
  ASSERT_NE(send, nullptr);
  TMulticastSocket s(nullptr);
  const String why = send(s, "abc");
  EXPECT_EQ(why, "Send: the component is not open");
  EXPECT_EQ(why, s.LastError());
  EXPECT_EQ(send(s, String(70000, 'x')),
            "Send: 70000 bytes are more than a datagram carries (65507)");
}

}  // namespace
}  // namespace skylark
