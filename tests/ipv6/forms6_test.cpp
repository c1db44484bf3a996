// Forms that hold both component classes: written, read back and written again the same.
#include <skylark/forms/FormFile.h>

#include <gtest/gtest.h>

#include <skylark/MulticastSocket.h>
#include <skylark/core/TDataModule.h>
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::FakeInterfaceAddress;
using test::SocketDouble;

TEST(Forms6, AFormWithBothClassesReadsBackEqual) {
  SocketDouble::Get().SetInterfaceAddresses(std::vector<FakeInterfaceAddress>{
      {"lo", "127.0.0.1", true, "::1"}, {"skyt6a", "", true, "fe80::a"}});
  TDataModule main(nullptr);
  main.SetName("Main");
  auto* four = new TMulticastSocket(&main);
  four->SetName("Four");
  auto* six = new TMulticastSocket6(&main);
  six->SetName("Six");
  // Nothing but the name is set here, so its block in the text shows what an untouched component
  // writes: the two addresses and no other property.
  auto* plain6 = new TMulticastSocket6(&main);
  plain6->SetName("Plain6");
  six->SetLocalIP("fe80::a%skyt6a");
  six->SetGroupAddress("ff02::1:3%skyt6a");
  six->SetGroupPort(7000);
  six->SetCanWrite(false);
  six->SetSendBufSize(4096);
  // A refused value shows in LastError, so this stops the test before a wrong text is compared.
  ASSERT_EQ(six->LastError(), "");
  auto* options6 = new TMulticastSocket6(&main);
  options6->SetName("Options6");
  options6->SetSourceAddress("2001:db8::9, fe80::9%skyt6a");
  options6->SetTimeToLive(1);
  options6->SetMulticastLoop(false);
  options6->SetKernelRecvBufSize(1 << 22);
  ASSERT_EQ(options6->LastError(), "");
  const String text = WriteForm(main);
  // Objects come in the order they were created. Options left at their defaults are absent, as
  // GroupPort is from Four, while 1 << 22 is written out as 4194304.
  EXPECT_EQ(text,
            "object Main: TDataModule\n"
            "  object Four: TMulticastSocket\n"
            "    LocalAddress = '127.0.0.1'\n"
            "    GroupAddress = '225.0.0.1'\n"
            "  end\n"
            "  object Six: TMulticastSocket6\n"
            "    LocalAddress = 'fe80::a%skyt6a'\n"
            "    CanWrite = False\n"
            "    SendBufSize = 4096\n"
            "    GroupAddress = 'ff02::1:3%skyt6a'\n"
            "    GroupPort = 7000\n"
            "  end\n"
            "  object Plain6: TMulticastSocket6\n"
            "    LocalAddress = 'fe80::a%skyt6a'\n"
            "    GroupAddress = 'ff15::1'\n"
            "  end\n"
            "  object Options6: TMulticastSocket6\n"
            "    LocalAddress = 'fe80::a%skyt6a'\n"
            "    GroupAddress = 'ff15::1'\n"
            "    SourceAddress = '2001:db8::9, fe80::9%skyt6a'\n"
            "    TimeToLive = 1\n"
            "    MulticastLoop = False\n"
            "    KernelRecvBufSize = 4194304\n"
            "  end\n"
            "end\n");
  const std::unique_ptr<TDataModule> back = LoadForm(text);
  EXPECT_EQ(WriteForm(*back), text);
  ASSERT_EQ(back->ComponentCount(), 4);
  // The indexes follow the order in the text: 0 is Four, 1 is Six and 3 is Options6. The getters
  // then show that the values reached the components, which equal texts alone would not.
  EXPECT_NE(dynamic_cast<TMulticastSocket*>(back->Components(0)), nullptr);
  auto* read = dynamic_cast<TMulticastSocket6*>(back->Components(1));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GroupAddress(), "ff02::1:3%skyt6a");
  EXPECT_FALSE(read->CanWrite());
  auto* withOptions = dynamic_cast<TMulticastSocket6*>(back->Components(3));
  ASSERT_NE(withOptions, nullptr);
  EXPECT_EQ(withOptions->SourceAddress(), "2001:db8::9, fe80::9%skyt6a");
  EXPECT_EQ(withOptions->TimeToLive(), 1);
  EXPECT_FALSE(withOptions->MulticastLoop());
  EXPECT_EQ(withOptions->KernelRecvBufSize(), 1 << 22);
}

}  // namespace
}  // namespace skylark
