// mcast chat: every line typed goes to the group; every datagram that arrives is printed.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "tools/mcast/Format.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

class TChat {
 public:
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
    std::string shown = len < 0                  ? "(cut datagram)"
                        : IsPrintableUtf8(bytes) ? OneLine(bytes)
                                                 : "hex " + Hex(bytes, true);
    std::printf("%s [%s:%u]%s %s\n", ClockTime(std::chrono::system_clock::now()).c_str(),
                fromIP.c_str(), fromPort, own ? " (you)" : "", shown.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex FLock;
  std::map<std::string, int> FPending;
};

// Chat waits on the keyboard, not on the group: this tells at once when the receive thread
// ended, instead of leaving the chat silent.
class TReceiveWatch {
 public:
  explicit TReceiveWatch(const TMulticastSocket& socket)
      : FThread([this, &socket](std::stop_token stop) { Watch(socket, stop); }) {}

  // Stops watching; call before the component closes.
  std::string Finish() {
    FThread.request_stop();
    FThread.join();
    return FStopped;
  }

 private:
  void Watch(const TMulticastSocket& socket, std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock held(lock);
    while (!wake.wait_for(held, stop, std::chrono::milliseconds(100),
                          [&stop] { return stop.stop_requested(); })) {
      if (!(FStopped = ReceiveStopped(socket)).empty()) {
        std::fprintf(stderr, "mcast: %s\n", FStopped.c_str());
        return;
      }
    }
  }

  std::string FStopped;  // written by the watch, read after its join
  std::jthread FThread;
};

}  // namespace

int Chat(const CommonOptions& common, const std::string& nick) {
  auto socket = MakeSocket(common);
  TChat chat;
  socket->SetOnRecv(skylark::TUDPOnRecv::Bind<&TChat::DataArrive>(&chat));
  InstallStopSignals();
  Open(*socket);
  std::fprintf(stderr, "chat on %s as %s; an empty input (Ctrl-D) ends\n",
               Describe(*socket).c_str(), nick.c_str());
  TReceiveWatch watch(*socket);
  for (std::string line; !gStopRequested && std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::string payload = nick + ": " + line;
    chat.Sending(payload);
    if (!socket->Send(payload.data(), static_cast<std::int32_t>(payload.size())))
      std::fprintf(stderr, "the line was refused (%zu bytes)\n", payload.size());
  }
  // Let the last lines come back before leaving, so that what was sent is also seen.
  for (int i = 0; i < 50 && !gStopRequested && chat.Pending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool stopped = !watch.Finish().empty();
  socket->SetActived(false);
  return stopped ? kFailure : kOk;
}

}  // namespace mcast
