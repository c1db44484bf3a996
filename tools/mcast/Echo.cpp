// mcast echo: answers every datagram on the group with its identity and the datagram.
#include <cstdio>

#include "tools/mcast/Probe.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

class TEcho {
 public:
  TEcho(TGroupSocket& socket, std::string identity)
      : FSocket(socket), FIdentity(std::move(identity)) {}

  // On the receive thread.
  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort) {
    if (len < 0) return;  // cut: nothing whole to answer
    std::string_view bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(len));
    // Replies go to the group too, so they can come back to this program or reach another echo;
    // answering them would make each reply cause the next, without end.
    if (IsReply(bytes)) return;
    const std::string reply = ReplyText(FIdentity, bytes);
    const bool sent = FSocket.Send(reply.data(), static_cast<std::int32_t>(reply.size()));
    std::fprintf(stderr, "%s %d bytes from %s%s\n", sent ? "answered" : "could not answer", len,
                 HostPort(fromIP, fromPort).c_str(), sent ? "" : SendRefusal(FSocket).c_str());
    ++FAnswered;
  }

  long Answered() const { return FAnswered; }

 private:
  TGroupSocket& FSocket;
  const std::string FIdentity;
  // Atomic because the receive thread adds to it while Echo reads it from its own thread.
  std::atomic<long> FAnswered{0};
};

}  // namespace

int Echo(const CommonOptions& common, TStopWait& stop) {
  auto socket = MakeSocket(common);
  const std::string identity = OwnIdentity();
  TEcho echo(*socket, identity);
  TReceiveWatch watch(stop, skylark::TUDPOnRecv::Bind<&TEcho::DataArrive>(&echo));
  // Set before Open, so that the first datagram already finds its handler. The handler keeps the
  // address of echo, which must therefore outlive the receiving.
  socket->SetOnRecv(watch.Handler());
  Open(*socket);
  std::fprintf(stderr, "answering on %s as %s; Ctrl-C ends\n", Describe(*socket).c_str(),
               identity.c_str());
  // There is no deadline: the wait ends on a stop signal or when the watch finds that receiving
  // has ended by itself.
  stop.Await(TStopWait::Clock::time_point::max(), [&] { return watch.Ended(); });
  socket->SetActived(false);
  const std::string stopped = ReceiveStopped(*socket);
  std::fprintf(stderr, "answered %s\n", Counted(echo.Answered(), "datagram").c_str());
  // Thrown only after the count is printed, so that a run that broke off still tells how much it
  // did.
  if (!stopped.empty()) throw ToolError(kFailure, stopped);
  return kOk;
}

}  // namespace mcast
