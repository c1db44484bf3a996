// A form that names a component the root already owns is refused by the check that comes
// before building: nothing is created and no socket is opened first.
#include <skylark/forms/FormFile.h>

#include <gtest/gtest.h>

#include <skylark/MulticastSocket.h>
#include <skylark/core/Exception.h>
#include "tests/framework/FormProbe.h"
#include "tests/support/SocketDouble.h"
#include "tests/support/TestSupport.h"

namespace skylark {
namespace {

using test::SocketDouble;
using test::TFormProbe;

// Socket1, stored open on `at`.
String OpenSocket(const test::Endpoint& at) {
  return "  object Socket1: TMulticastSocket\n"
         "    LocalAddress = '127.0.0.1'\n"
         "    GroupAddress = '" +
         at.Group + "'\n    GroupPort = " + std::to_string(at.Port) +
         "\n"
         "    Actived = True\n"
         "  end\n";
}

TEST(FormNameTaken, ANameThatTheRootOwnsIsRefusedBeforeAnythingIsCreatedOrOpened) {
  test::RegisterProbeClasses();
  TDataModule root;
  root.SetName("Main");
  auto* owned = new TFormProbe(&root);
  owned->SetName("X");
  const test::Endpoint at = test::FreshEndpoint();
  // Were the name checked only while building, the probe and the socket (opened by its
  // Actived) would come first.
  const String form =
      "object Main: TDataModule\n"
      "  object P: TFormProbe\n"
      "  end\n" +
      OpenSocket(at) +
      "  object X: TFormProbe\n"
      "  end\n"
      "end\n";
  const int created = TFormProbe::Created;
  SocketDouble::Get().ClearCalls();
  try {
    ReadForm(form, root);
    FAIL() << "read";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Form line 10, column 10: a component named X already exists in Main");
  }
  EXPECT_EQ(TFormProbe::Created, created);
  // Not even a TMulticastSocket's construction, which looks up the host's addresses.
  EXPECT_TRUE(SocketDouble::Get().Calls().empty());
  ASSERT_EQ(root.ComponentCount(), 1);
  EXPECT_EQ(root.Components(0), owned);
  EXPECT_EQ(root.Name(), "Main");
}

// The same through a stored Name, after the root's own Tag: the root keeps its Tag, and no
// socket is opened (on a check made while building, IP_ADD_MEMBERSHIP would have run).
TEST(FormNameTaken, ANameTakenThroughTheNamePropertyIsRefusedBeforeTheRootOrASocketChanges) {
  test::RegisterProbeClasses();
  TDataModule root;
  root.SetTag(3);
  const test::Endpoint at = test::FreshEndpoint();
  const String form =
      "object Main: TDataModule\n"
      "  Tag = 9\n" +
      OpenSocket(at) +
      "  object Socket2: TMulticastSocket\n"
      "    Name = 'Socket1'\n"
      "  end\n"
      "end\n";
  SocketDouble::Get().ClearCalls();
  try {
    ReadForm(form, root);
    FAIL() << "read";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              "Form line 10, column 12: a component named Socket1 already exists in Main");
  }
  EXPECT_TRUE(SocketDouble::Get().Calls().empty());
  EXPECT_EQ(root.Tag(), 3);
  EXPECT_EQ(root.ComponentCount(), 0);
}

}  // namespace
}  // namespace skylark
