/*
 * Checks how the adapters that SocketDouble reports become hardware address lists, as text from
 * LocalMAC and with interface names from HardwareAddresses. A test hands its FakeAdapter entries
 * to the double before it calls either method; an entry with no address stands for an adapter
 * whose status query fails. The double is shared, so a test that runs several cases resets it
 * between them. It also records the calls made, from which the order of the queries is read.
 */
#include <gtest/gtest.h>

#include <skylark/MulticastSocket.h>
#include "tests/support/SocketDouble.h"
#include "tests/support/TestSupport.h"

namespace skylark {
namespace {

using test::FakeAdapter;
using test::SocketDouble;
using Items = std::vector<String>;
using Mac = std::array<std::uint8_t, 6>;

// The list starts with the entries in before, so a result that still begins with them shows that
// LocalMAC appends and does not clear.
Items LocalMAC(Items before = {}) {
  TStringList list;
  for (const auto& s : before) list.Add(s);
  TMulticastSocket::LocalMAC(list);
  return list.Items();
}

// An adapter that fails is skipped without ending the listing: of 4, 7 and 9 with 7 failing, 4 and
// 9 remain. Equal addresses under two numbers are both kept. Each byte gives two upper case
// digits, so 0x0f becomes 0F.
TEST(LocalMAC, FormatsAndAppendsEachAdapterWhoseStatusQuerySucceeds) {
  const Mac a{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, b{0x00, 0x01, 0x02, 0x0f, 0xf0, 0xff},
      c{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
  struct Case {
    const char* What;
    std::vector<FakeAdapter> Adapters;
    bool EnumFails;
    Items Expected;
  } cases[] = {
      {"enumeration fails", {{1, a}}, true, {"keep"}},
      {"no adapter", {}, false, {"keep"}},
      {"every status fails", {{1, std::nullopt}, {2, std::nullopt}}, false, {"keep"}},
      {"second of three fails",
       {{4, a}, {7, std::nullopt}, {9, c}},
       false,
       {"keep", "0A-1B-2C-3D-4E-5F", "DE-AD-BE-EF-00-01"}},
      {"leading zeros, upper case", {{1, b}}, false, {"keep", "00-01-02-0F-F0-FF"}},
      {"one adapter under two numbers",
       {{1, a}, {2, a}},
       false,
       {"keep", "0A-1B-2C-3D-4E-5F", "0A-1B-2C-3D-4E-5F"}},
  };
  for (const auto& k : cases) {
    // Without this the enumeration failure set for the first row could carry over into the rows
    // after it.
    SocketDouble::Get().Reset();
    SocketDouble::Get().SetAdapters(k.Adapters);
    if (k.EnumFails) SocketDouble::Get().Fail("AdapterEnum");
    EXPECT_EQ(LocalMAC({"keep"}), k.Expected) << k.What;
  }
}

TEST(LocalMAC, TwoCallsListEverythingTwiceAndTheResetsResultIsNotLookedAt) {
  const Mac a{1, 2, 3, 4, 5, 6}, b{7, 8, 9, 10, 11, 12};
  SocketDouble::Get().SetAdapters(std::vector<FakeAdapter>{{1, a}, {2, b}});
  // Resets are made to fail, yet the status of both adapters is still asked and both addresses are
  // listed.
  SocketDouble::Get().Fail("AdapterReset", -1, 1);
  SocketDouble::Get().Fail("AdapterReset", -1, 2);
  TStringList list;
  TMulticastSocket::LocalMAC(list);
  TMulticastSocket::LocalMAC(list);
  EXPECT_EQ(list.Items(), (Items{"01-02-03-04-05-06", "07-08-09-0A-0B-0C", "01-02-03-04-05-06",
                                 "07-08-09-0A-0B-0C"}));
  // Each adapter is reset, then asked, in enumeration order.
  std::vector<std::string> order;
  // For these calls Fd holds the adapter's number, and -1 for the enumeration. Other recorded
  // calls are filtered out by the prefix.
  for (const auto& c : SocketDouble::Get().Calls())
    if (c.Name.rfind("Adapter", 0) == 0) order.push_back(c.Name + " " + std::to_string(c.Fd));
  EXPECT_EQ(order, (std::vector<std::string>{"AdapterEnum -1", "AdapterReset 1", "AdapterStatus 1",
                                             "AdapterReset 2", "AdapterStatus 2", "AdapterEnum -1",
                                             "AdapterReset 1", "AdapterStatus 1", "AdapterReset 2",
                                             "AdapterStatus 2"}));
}

TEST(LocalMAC, TheSameWhetherTheComponentIsOpenOrClosed) {
  const Mac a{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  SocketDouble::Get().SetAdapters(std::vector<FakeAdapter>{{3, a}});
  TMulticastSocket s(nullptr);
  auto at = test::FreshEndpoint();
  s.SetGroupAddress(at.Group);
  s.SetGroupPort(at.Port);
  TStringList closed, open;
  s.LocalMAC(closed);
  s.SetActived(true);
  ASSERT_TRUE(s.Actived());
  s.LocalMAC(open);
  EXPECT_EQ(closed.Items(), open.Items());
  // Equality alone would also hold for two empty lists, so the content is checked too.
  EXPECT_EQ(open.Items(), Items{"AA-BB-CC-DD-EE-FF"});
}

// Adapter 3 has no address and is left out together with its name. Address a appears twice, once
// for adapter 2 and once for adapter 7.
TEST(HardwareAddresses, NameTheInterfaceOfEachAddressThatLocalMACLists) {
  const Mac a{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, c{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01};
  SocketDouble::Get().SetAdapters(std::vector<FakeAdapter>{
      {2, a, "eth0"}, {3, std::nullopt, "tun0"}, {5, c, "br-lan"}, {7, a, ""}});
  // The name query of an adapter that went in between fails: its address stays, unnamed.
  std::vector<std::pair<String, String>> listed;
  for (const auto& h : TMulticastSocket::HardwareAddresses())
    listed.emplace_back(h.Address, h.Interface);
  EXPECT_EQ(listed, (std::vector<std::pair<String, String>>{{"0A-1B-2C-3D-4E-5F", "eth0"},
                                                            {"DE-AD-BE-EF-00-01", "br-lan"},
                                                            {"0A-1B-2C-3D-4E-5F", ""}}));
  Items addresses;
  for (const auto& [address, name] : listed) addresses.push_back(address);
  // Both methods give the same addresses in the same order, duplicates included, so entries of the
  // two lists correspond by position.
  EXPECT_EQ(LocalMAC(), addresses);
}

}  // namespace
}  // namespace skylark
