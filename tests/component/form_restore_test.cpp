// TMulticastSocket in forms: what a form stores of it, and how restoring opens it through the
// writers in the stored order.
#include <skylark/forms/FormFile.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <skylark/MulticastSocket.h>
#include <skylark/core/Exception.h>
#include "platform/sockets.h"
#include "tests/framework/FormProbe.h"
#include "tests/support/Collector.h"
#include "tests/support/RawSockets.h"
#include "tests/support/SocketDouble.h"

namespace skylark {
namespace {

using test::SocketDouble;
using namespace std::chrono_literals;

// An application's module: its one handler forwards to a collector.
class TMain : public TDataModule {
 public:
  // Publishing the handler under this name lets ReadForm resolve the text "OnDataArrive =
  // Socket1DataArrive" to the method, and lets WriteForm turn the handler back into that name.
  TMain() { PublishMethod<TUDPOnRecv, &TMain::Socket1DataArrive>("Socket1DataArrive"); }
  // Members of a derived class are destroyed before the base destructor runs, so leaving this work
  // to the base would let a receiver call into a collector that is already gone.
  ~TMain() override { DestroyComponents(); }  // before Got, which the receiver writes to
  void Socket1DataArrive(const void* buffer, std::int32_t len, String fromIP,
                         std::uint16_t fromPort) {
    Got.DataArrive(buffer, len, std::move(fromIP), fromPort);
  }
  test::Collector Got;
};

// The root must own at least one component and its first must be the socket. A cast to a reference
// throws std::bad_cast on another type, so a wrong form fails the test instead of yielding null.
TMulticastSocket& Socket(const TComponent& root) {
  return dynamic_cast<TMulticastSocket&>(*root.Components(0));
}

// `more` is spliced in after GroupPort, so an Actived in it comes when address, group and port are
// already set. It must be empty or whole lines, each indented by four spaces and ended by a
// newline.
String SocketForm(const test::Endpoint& at, const String& more) {
  return "object Main: TDataModule\n"
         "  object Socket1: TMulticastSocket\n"
         "    LocalAddress = '127.0.0.1'\n"
         "    GroupAddress = '" +
         at.Group + "'\n    GroupPort = " + std::to_string(at.Port) + "\n" + more +
         "  end\n"
         "end\n";
}

TEST(SocketForm, ANewComponentStoresNameLocalAddressAndGroupAddressOnly) {
  for (bool hostHasAddress : {true, false}) {
    // Set before the component is constructed, because the constructor takes its LocalAddress from
    // this list. With an empty list the address stays empty and the form has no LocalAddress line.
    SocketDouble::Get().SetHostAddresses(hostHasAddress ? std::vector<std::string>{"127.0.0.1"}
                                                        : std::vector<std::string>{});
    TMain main;
    main.SetName("Main");
    (new TMulticastSocket(&main))->SetName("Socket1");
    // The whole text is compared, so a property that starts to be stored at its default, such as
    // GroupPort, fails here. GroupAddress is written even though nobody changed it.
    EXPECT_EQ(WriteForm(main), String("object Main: TDataModule\n"
                                      "  object Socket1: TMulticastSocket\n") +
                                   (hostHasAddress ? "    LocalAddress = '127.0.0.1'\n" : "") +
                                   "    GroupAddress = '225.0.0.1'\n"
                                   "  end\n"
                                   "end\n");
  }
}

TEST(SocketForm, EachNonDefaultValueRoundTrips) {
  SocketDouble::Get().SetHostAddresses(std::vector<std::string>{"127.0.0.1", "127.0.0.2"});
  struct Case {
    // Plain function pointers are enough because the lambdas capture nothing. Same compares just
    // the property that Set changed, so a failure points at the one that was lost.
    void (*Set)(TMulticastSocket&);
    String Line;
    bool (*Same)(const TMulticastSocket&, const TMulticastSocket&);
  } cases[] = {
      {[](TMulticastSocket& s) { s.SetLocalIP(" 127.0.0.2"); }, "LocalAddress = ' 127.0.0.2'",
       [](auto& a, auto& b) { return a.LocalAddress() == b.LocalAddress(); }},
      {[](TMulticastSocket& s) { s.SetCanRead(false); }, "CanRead = False",
       [](auto& a, auto& b) { return a.CanRead() == b.CanRead(); }},
      {[](TMulticastSocket& s) { s.SetCanWrite(false); }, "CanWrite = False",
       [](auto& a, auto& b) { return a.CanWrite() == b.CanWrite(); }},
      {[](TMulticastSocket& s) { s.SetSendBufSize(2048); }, "SendBufSize = 2048",
       [](auto& a, auto& b) { return a.SendBufSize() == b.SendBufSize(); }},
      {[](TMulticastSocket& s) { s.SetRecvBufSize(63488); }, "RecvBufSize = 63488",
       [](auto& a, auto& b) { return a.RecvBufSize() == b.RecvBufSize(); }},
      {[](TMulticastSocket& s) { s.SetGroupAddress("239.255.255.255"); },
       "GroupAddress = '239.255.255.255'",
       [](auto& a, auto& b) { return a.GroupAddress() == b.GroupAddress(); }},
      {[](TMulticastSocket& s) { s.SetGroupPort(-1); }, "GroupPort = -1",
       [](auto& a, auto& b) { return a.GroupPort() == b.GroupPort(); }},
      {[](TMulticastSocket& s) { s.SetGroupPort(70000); }, "GroupPort = 70000",
       [](auto& a, auto& b) { return a.GroupPort() == b.GroupPort(); }},
      {[](TMulticastSocket& s) { s.SetTag(-7); }, "Tag = -7",
       [](auto& a, auto& b) { return a.Tag() == b.Tag(); }},
      {[](TMulticastSocket& s) { s.SetSourceAddress("10.0.0.9, 10.0.0.10"); },
       "SourceAddress = '10.0.0.9, 10.0.0.10'",
       [](auto& a, auto& b) { return a.SourceAddress() == b.SourceAddress(); }},
      {[](TMulticastSocket& s) { s.SetTimeToLive(0); }, "TimeToLive = 0",
       [](auto& a, auto& b) { return a.TimeToLive() == b.TimeToLive(); }},
      {[](TMulticastSocket& s) { s.SetTimeToLive(255); }, "TimeToLive = 255",
       [](auto& a, auto& b) { return a.TimeToLive() == b.TimeToLive(); }},
      {[](TMulticastSocket& s) { s.SetMulticastLoop(false); }, "MulticastLoop = False",
       [](auto& a, auto& b) { return a.MulticastLoop() == b.MulticastLoop(); }},
      {[](TMulticastSocket& s) { s.SetKernelRecvBufSize(4194304); }, "KernelRecvBufSize = 4194304",
       [](auto& a, auto& b) { return a.KernelRecvBufSize() == b.KernelRecvBufSize(); }},
  };
  for (const Case& c : cases) {
    TMain main;
    auto* s = new TMulticastSocket(&main);
    s->SetName("Socket1");
    c.Set(*s);
    String text = WriteForm(main);
    // The indent and the newline make this match a whole line: "GroupPort = -1" is not found in a
    // line that says "GroupPort = -10".
    EXPECT_NE(text.find("    " + c.Line + "\n"), String::npos) << text;
    TMain back;
    ReadForm(text, back);
    EXPECT_TRUE(c.Same(*s, Socket(back))) << c.Line;
    // Writing the restored module again also catches a difference in a stored property that Same
    // does not look at.
    EXPECT_EQ(WriteForm(back), text);
  }
}

TEST(SocketForm, StoredOpenWithAHandlerOpensAndReceives) {
  test::Endpoint at = test::FreshEndpoint();
  TMain main;
  // Actived is stored before OnDataArrive, so the socket opens while it has no handler yet.
  // Receiving has to begin once the handler is restored, which the datagram below proves.
  ReadForm(SocketForm(at, "    Actived = True\n    OnDataArrive = Socket1DataArrive\n"), main);
  ASSERT_TRUE(Socket(main).Actived());
  test::RawSender raw;
  ASSERT_TRUE(raw.SendTo(at.Group, at.Port, "restored"));
  // The datagram arrives on the receiver's thread, so the collector has to be waited for before
  // its first entry is read.
  ASSERT_TRUE(main.Got.WaitFor(1));
  EXPECT_EQ(main.Got.Got()[0].Text(), "restored");
  EXPECT_NE(WriteForm(main).find("    Actived = True\n    OnDataArrive = Socket1DataArrive\n"),
            String::npos);
}

// Each is stored before Actived, so the open that restoring Actived makes already uses it.
TEST(SocketForm, AStoredOpenUsesTheSourceAndTheTimeToLiveStoredWithIt) {
  test::Endpoint at = test::FreshEndpoint();
  TMain main;
  // Drops the calls recorded so far, so the options gathered below come from this restore alone.
  SocketDouble::Get().ClearCalls();
  ReadForm(SocketForm(at,
                      "    SourceAddress = '127.0.0.2'\n    TimeToLive = 3\n"
                      "    MulticastLoop = False\n    Actived = True\n"),
           main);
  ASSERT_TRUE(Socket(main).Actived()) << Socket(main).LastError();
  // Pairs of option and value in call order. The source join passes a structure and not an int, so
  // it is entered as 0. The plain join is gathered too, so that one made besides or instead of the
  // source join breaks the comparison.
  std::vector<std::pair<int, std::int32_t>> options;
  for (const auto& c : SocketDouble::Get().Calls("setsockopt"))
    if (c.Level == IPPROTO_IP &&
        (c.Option == IP_MULTICAST_TTL || c.Option == IP_MULTICAST_LOOP ||
         c.Option == IP_ADD_SOURCE_MEMBERSHIP || c.Option == IP_ADD_MEMBERSHIP))
      options.emplace_back(c.Option, c.Option == IP_ADD_SOURCE_MEMBERSHIP ? 0 : c.IntValue());
  EXPECT_EQ(options,
            (std::vector<std::pair<int, std::int32_t>>{
                {IP_MULTICAST_TTL, 3}, {IP_MULTICAST_LOOP, 0}, {IP_ADD_SOURCE_MEMBERSHIP, 0}}));
  // One unbroken piece of text, so it checks the stored order as well as the values: the three
  // settings stand between GroupPort and Actived.
  EXPECT_NE(WriteForm(main).find("    GroupPort = " + std::to_string(at.Port) +
                                 "\n    SourceAddress = '127.0.0.2'\n    TimeToLive = 3\n"
                                 "    MulticastLoop = False\n    Actived = True\n"),
            String::npos)
      << WriteForm(main);
}

TEST(SocketForm, StoredOpenWithoutCanReadOpensWithoutAReceiver) {
  test::Endpoint at = test::FreshEndpoint();
  // Counted before the restore, so a receive thread started for the handler would show as one more
  // at the end.
  int threads = test::ThreadCount();
  TMain main;
  ReadForm(SocketForm(at,
                      "    CanRead = False\n    Actived = True\n"
                      "    OnDataArrive = Socket1DataArrive\n"),
           main);
  EXPECT_TRUE(Socket(main).Actived());
  EXPECT_TRUE(Socket(main).OnDataArrive());
  EXPECT_EQ(test::ThreadCount(), threads);
}

// A socket on the port without SO_REUSEADDR: the component's bind to it fails.
class PortHolder {
 public:
  explicit PortHolder(int port) : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    Bound = FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~PortHolder() { ::close(FFd); }
  bool Bound = false;

 private:
  int FFd;
};

TEST(SocketForm, AStoredOpenThatFailsLeavesTheComponentClosedAndRaisesNothing) {
  struct Case {
    const char* What;
    bool HoldPort;
    const char* FailCall;
    // The socket option whose setsockopt is to fail, or -1 where the failing call has no option or
    // none is injected.
    int Option;
  } cases[] = {
      {"port held", true, nullptr, -1},
      {"join fails", false, "setsockopt", IP_ADD_MEMBERSHIP},
      {"bind fails", false, "bind", -1},
  };
  for (const Case& c : cases) {
    test::Endpoint at = test::FreshEndpoint();
    // Lives until the end of its iteration, so the port stays held during the restore and is free
    // again for the next case.
    std::optional<PortHolder> holder;
    if (c.HoldPort) {
      holder.emplace(at.Port);
      ASSERT_TRUE(holder->Bound) << c.What;
    }
    if (c.FailCall) SocketDouble::Get().Fail(c.FailCall, c.Option);
    // Taken after the holder has opened its socket, so that descriptor is part of the baseline.
    // Whatever is above it afterwards was leaked by the failed open, for example a socket left
    // over when the join fails.
    int fds = test::OpenDescriptorCount(), threads = test::ThreadCount();
    TMain main;
    ASSERT_NO_THROW(ReadForm(
        SocketForm(at, "    Actived = True\n    OnDataArrive = Socket1DataArrive\n"), main))
        << c.What;
    EXPECT_FALSE(Socket(main).Actived()) << c.What;
    EXPECT_EQ(Socket(main).SocketHandle(), sys::kNoSocket) << c.What;
    EXPECT_TRUE(Socket(main).OnDataArrive()) << c.What;  // restored, but nothing to start
    EXPECT_EQ(test::OpenDescriptorCount(), fds) << c.What;
    EXPECT_EQ(test::ThreadCount(), threads) << c.What;
  }
}

TEST(SocketForm, StoredValuesThatTheWritersRefuseAreDroppedSilently) {
  SocketDouble::Get().SetHostAddresses(std::vector<std::string>{"127.0.0.1"});
  TMain main;
  // These lines follow the helper's own LocalAddress and GroupAddress, so both properties are
  // written twice. The second, refused value must leave the earlier one in place, and SendBufSize
  // keeps its default of 16384.
  ReadForm(SocketForm(test::FreshEndpoint(),
                      "    LocalAddress = '10.1.2.3'\n"
                      "    SendBufSize = 100\n"
                      "    GroupAddress = '224.0.0.255'\n"),
           main);
  EXPECT_EQ(Socket(main).LocalAddress(), "127.0.0.1");  // the constructor's choice
  EXPECT_EQ(Socket(main).SendBufSize(), 16384);
  EXPECT_NE(Socket(main).GroupAddress(), "224.0.0.255");
}

TEST(SocketForm, AFormThatFailsAfterAnOpenClosesTheSocketAgain) {
  test::RegisterProbeClasses();
  test::Endpoint at = test::FreshEndpoint();
  const int fds = test::OpenDescriptorCount(), threads = test::ThreadCount();
  // Rejected before anything is built: not one socket call.
  SocketDouble::Get().ClearCalls();
  TMain main;
  // A second object after the root's end makes the text as a whole invalid, although the socket's
  // part in front of it could be built.
  String checked = SocketForm(at, "    Actived = True\n    OnDataArrive = Socket1DataArrive\n") +
                   "object Extra: TDataModule\nend\n";
  EXPECT_THROW(ReadForm(checked, main), Exception);
  EXPECT_TRUE(SocketDouble::Get().Calls("socket").empty());
  // Failing only while built: the opened socket and its receiver are gone again.
  String built =
      "object Main: TDataModule\n"
      "  object Socket1: TMulticastSocket\n"
      "    LocalAddress = '127.0.0.1'\n"
      "    GroupAddress = '" +
      at.Group + "'\n    GroupPort = " + std::to_string(at.Port) +
      "\n    Actived = True\n    OnDataArrive = Socket1DataArrive\n"
      "  end\n"
      "  object P: TFormProbe\n"
      "    Fragile = 13\n"
      "  end\n"
      "end\n";
  // Socket1 stands before the probe, so it is already open when Fragile = 13 makes the build fail.
  // The same module can be used again because the refused form added nothing to it.
  EXPECT_THROW(ReadForm(built, main), Exception);
  // The calls were not cleared between the two forms, so this total also covers the first one,
  // which made none.
  EXPECT_EQ(SocketDouble::Get().Calls("socket").size(), 2u);  // one open: its two sockets
  EXPECT_EQ(main.ComponentCount(), 0);
  EXPECT_EQ(test::OpenDescriptorCount(), fds);
  // Polled and not read once, since a thread that has ended may still be counted for a moment.
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads; }));
}

TEST(SocketForm, SavedFileLoadsBack) {
  test::Endpoint at = test::FreshEndpoint();
  TMain main;
  ReadForm(SocketForm(at, ""), main);
  // The process id keeps test processes that run at the same time from writing to each other's
  // file.
  std::string path = testing::TempDir() + "form_restore_test_" + std::to_string(getpid()) + ".sfm";
  SaveFormFile(main, path);
  // LoadFormFile is given no module and makes the root itself. The form names no handler, so a
  // plain TDataModule without published methods is enough.
  auto loaded = LoadFormFile(path);
  EXPECT_EQ(WriteForm(*loaded), WriteForm(main));
  ::unlink(path.c_str());
  // The path was removed just above, so it surely names no file now. The exception has to carry
  // the system's own reason.
  try {
    LoadFormFile(path);
    FAIL() << "loaded a missing file";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("No such file or directory"), String::npos) << e.Message();
  }
}

}  // namespace
}  // namespace skylark
