// Joins 225.0.0.1:6000 on loopback, sends three datagrams and prints what arrives.
#include <skylark/MulticastSocket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace skylark;

struct TListener {
  std::atomic<int> Arrived{0};
  std::int32_t Longest = 0;  // the socket's SendBufSize
  // Runs on the component's receive thread, once per datagram; the buffer is valid only
  // during the call. len -1: the datagram was longer than SendBufSize, and the buffer holds
  // its first SendBufSize bytes.
  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort) {
    const int shown = len < 0 ? Longest : len;
    std::printf("%s:%u: %.*s%s\n", fromIP.c_str(), fromPort, shown,
                static_cast<const char*>(buffer), len < 0 ? " (cut)" : "");
    ++Arrived;
  }
};

int main() {
  TListener listener;
  TMulticastSocket socket(nullptr);
  socket.SetLocalIP("127.0.0.1");  // loopback: nothing leaves this machine
  listener.Longest = socket.SendBufSize();
  socket.SetOnRecv(TUDPOnRecv::Bind<&TListener::DataArrive>(&listener));
  socket.SetActived(true);
  if (!socket.Actived())
    return std::fprintf(stderr, "cannot open 225.0.0.1:6000: %s\n", socket.LastError().c_str()), 1;
  for (const char* text : {"one", "two", "three"}) socket.Send(text, std::strlen(text));
  for (int i = 0; i < 100 && listener.Arrived < 3; ++i)  // our own datagrams loop back
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  socket.SetActived(false);
  if (listener.Arrived == 3) return 0;
  // A handler that raises ends the receive thread; the component keeps the reason.
  const String error = socket.ReceiveError();
  std::fprintf(stderr, "%d of 3 datagrams arrived%s%s\n", listener.Arrived.load(),
               error.empty() ? "" : "; the handler raised: ", error.c_str());
  return 1;
}
