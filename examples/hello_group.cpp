// Joins 225.0.0.1:6000 on loopback, sends three datagrams and prints what arrives.
#include <skylark/MulticastSocket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <thread>

using namespace skylark;

struct TListener {
  // Ends each datagram of this run: another sender's on the group do not count as ours.
  const std::string Token = " #" + std::to_string(std::random_device{}());
  std::atomic<int> Arrived{0};
  std::int32_t Longest = 0;  // the socket's SendBufSize
  // Runs on the component's receive thread, once per datagram; the buffer is valid only
  // during the call. len -1: the datagram was longer than SendBufSize, and the buffer holds
  // its first SendBufSize bytes.
  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort) {
    const std::string_view text(static_cast<const char*>(buffer), len < 0 ? Longest : len);
    const bool ours = len >= 0 && text.ends_with(Token);
    std::printf("%s:%u: %.*s%s\n", fromIP.c_str(), fromPort, static_cast<int>(text.size()),
                text.data(),
                len < 0 ? " (cut)"
                : ours  ? ""
                        : " (another sender's)");
    if (ours) ++Arrived;
  }
};

int main() {
  TListener listener;
  TMulticastSocket socket(nullptr);
  socket.SetLocalIP("127.0.0.1");  // loopback: nothing leaves this machine
  listener.Longest = socket.SendBufSize();
  socket.SetOnRecv(TUDPOnRecv::Bind<&TListener::DataArrive>(&listener));
  // Connect opens, as SetActived(true) does, and says whether it worked; Actived() read after
  // the open could race with a handler that closes the component.
  if (!socket.Connect())
    return std::fprintf(stderr, "cannot open %s:%d: %s\n", socket.GroupAddress().c_str(),
                        socket.GroupPort(), socket.LastError().c_str()),
           1;
  for (const char* word : {"one", "two", "three"}) {
    const std::string text = word + listener.Token;
    socket.Send(text.data(), static_cast<std::int32_t>(text.size()));
  }
  for (int i = 0; i < 100 && listener.Arrived < 3; ++i)  // our own datagrams loop back
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  socket.SetActived(false);
  if (listener.Arrived == 3) return 0;
  // A handler that raises ends the receive thread; the component keeps the reason.
  const String error = socket.ReceiveError();
  std::fprintf(stderr, "%d of our 3 datagrams arrived%s%s\n", listener.Arrived.load(),
               error.empty() ? "" : "; the handler raised: ", error.c_str());
  return 1;
}
