#include <skylark/MulticastSocket.h>

#include <gtest/gtest.h>

#include <climits>

#include <skylark/core/ClassRegistry.h>
#include "platform/sockets.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::SocketDouble;
using Items = std::vector<String>;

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

TEST(Construction, LooksTheHostUpBeforeEnteringTheOwnersListAndMakesNoSocketCall) {
  TComponent owner(nullptr);
  SocketDouble::Get().ClearCalls();
  auto* s = new TMulticastSocket(&owner);
  auto calls = SocketDouble::Get().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Name, "gethostname");
  EXPECT_EQ(calls[1].Name, "gethostbyname");
  EXPECT_EQ(calls[2].Name, "getifaddrs");
  EXPECT_EQ(owner.Components(0), s);
}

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

TEST(PublishedProperties, NameTagThenTheNineInOrderWithTypesAndDefaults) {
  struct Expected {
    const char* Name;
    TTypeKind Kind;
    std::optional<TPropValue> Default;
  } expected[] = {
      {"Name", TTypeKind::String, std::nullopt},
      {"Tag", TTypeKind::Integer, std::int32_t{0}},
      {"LocalAddress", TTypeKind::String, std::nullopt},
      {"CanRead", TTypeKind::Boolean, true},
      {"CanWrite", TTypeKind::Boolean, true},
      {"SendBufSize", TTypeKind::Integer, std::int32_t{16384}},
      {"RecvBufSize", TTypeKind::Integer, std::int32_t{16384}},
      {"GroupAddress", TTypeKind::String, std::nullopt},
      {"GroupPort", TTypeKind::Integer, std::int32_t{6000}},
      {"Actived", TTypeKind::Boolean, false},
      {"OnDataArrive", TTypeKind::Method, std::nullopt},
  };
  const TClassInfo* info = FindClass("TMulticastSocket");
  ASSERT_NE(info, nullptr) << "the class is registered at load";
  auto props = GetPropList(*info);
  ASSERT_EQ(props.size(), std::size(expected));
  for (std::size_t i = 0; i < props.size(); ++i) {
    EXPECT_EQ(props[i]->Name, expected[i].Name);
    EXPECT_EQ(props[i]->Kind, expected[i].Kind) << expected[i].Name;
    EXPECT_EQ(props[i]->Default, expected[i].Default) << expected[i].Name;
  }
}

TEST(PublishedProperties, ReadAndWriteThroughTheFrameworkGoThroughTheWriters) {
  std::unique_ptr<TComponent> c(CreateComponent("TMulticastSocket", nullptr));
  const TClassInfo& info = c->ClassType();
  GetPropInfo(info, "SendBufSize")->Set(*c, std::int32_t{1});  // refused
  GetPropInfo(info, "GroupPort")->Set(*c, std::int32_t{7000});
  GetPropInfo(info, "GroupAddress")->Set(*c, String("239.1.1.1"));
  EXPECT_EQ(GetPropInfo(info, "SendBufSize")->Get(*c), TPropValue(std::int32_t{16384}));
  EXPECT_EQ(GetPropInfo(info, "GroupPort")->Get(*c), TPropValue(std::int32_t{7000}));
  EXPECT_EQ(GetPropInfo(info, "GroupAddress")->Get(*c), TPropValue(String("239.1.1.1")));
  EXPECT_EQ(GetPropInfo(info, "LocalAddress")->Get(*c), TPropValue(String("127.0.0.1")));
}

}  // namespace
}  // namespace skylark
