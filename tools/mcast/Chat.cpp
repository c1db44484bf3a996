// mcast chat: every line typed goes to the group; every datagram that arrives is printed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "tools/common/Times.h"
#include "tools/mcast/InputLines.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

class TChat {
 public:
  explicit TChat(TStopWait& stop) : FStop(stop) {}

  // Remembers a line as ours before it is sent: its copy comes back over loopback.
  void Sending(const std::string& payload) {
    std::lock_guard lock(FLock);
    ++FPending[payload];
  }

  bool Pending() {
    std::lock_guard lock(FLock);
    return !FPending.empty();
  }

  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort) {
    std::string bytes(static_cast<const char*>(buffer),
                      len < 0 ? 0 : static_cast<std::size_t>(len));
    std::lock_guard lock(FLock);
    auto mine = FPending.find(bytes);
    const bool own = mine != FPending.end();
    if (own && --mine->second == 0) FPending.erase(mine);
    std::string shown = len < 0                         ? "(cut datagram)"
                        : tools::IsPrintableUtf8(bytes) ? tools::OneLine(bytes)
                                                        : "hex " + tools::Hex(bytes, true);
    // "[127.0.0.1:6000]", and an IPv6 sender as "[fd00::2]:6000".
    std::string from = HostPort(fromIP, fromPort);
    if (from.front() != '[') from = "[" + from + "]";
    std::printf("%s %s%s %s\n", tools::ClockTime(std::chrono::system_clock::now()).c_str(),
                from.c_str(), own ? " (you)" : "", shown.c_str());
    std::fflush(stdout);
    // The wait for the last lines to come back looks again.
    if (own && FPending.empty()) FStop.Wake();
  }

 private:
  TStopWait& FStop;
  std::mutex FLock;
  std::map<std::string, int> FPending;
};

}  // namespace

int Chat(const CommonOptions& common, const std::string& nick, TStopWait& stop) {
  auto socket = MakeSocket(common);
  TChat chat(stop);
  TReceiveWatch watch(stop, skylark::TUDPOnRecv::Bind<&TChat::DataArrive>(&chat));
  socket->SetOnRecv(watch.Handler());
  Open(*socket);
  std::fprintf(stderr, "chat on %s as %s; an empty input (Ctrl-D) ends\n",
               Describe(*socket).c_str(), nick.c_str());
  // A chat that can no longer hear the group ends, and says why, at once.
  TInputLines input(STDIN_FILENO, stop);
  for (std::string line; input.Next(line, [&] { return watch.Ended(); });) {
    if (line.empty()) continue;
    std::string payload = nick + ": " + line;
    chat.Sending(payload);
    if (!socket->Send(payload.data(), static_cast<std::int32_t>(payload.size())))
      std::fprintf(stderr, "the line was refused (%zu bytes)%s\n", payload.size(),
                   SendRefusal(*socket).c_str());
  }
  // Let the last lines come back before leaving, so that what was sent is also seen.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  stop.Await(end, [&] { return watch.Ended() || !chat.Pending(); });
  socket->SetActived(false);
  if (const std::string stopped = ReceiveStopped(*socket); !stopped.empty())
    throw ToolError(kFailure, stopped);
  return kOk;
}

}  // namespace mcast
