// An application as README shows it: joins a group on loopback, sends one datagram and
// exits 0 once the datagram comes back whole.
//   hello GROUP PORT
#include <skylark/MulticastSocket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr char kText[] = "hello from an installed Skylark Multicast";

struct TListener {
  std::atomic<bool> Heard{false};
  void DataArrive(const void* buffer, std::int32_t len, skylark::String fromIP, std::uint16_t) {
    // The length is compared first, so memcmp reads no more than `len` bytes. The terminating null
    // is not counted, as Send below is given strlen too.
    if (len == static_cast<std::int32_t>(std::strlen(kText)) &&
        std::memcmp(buffer, kText, std::strlen(kText)) == 0 && fromIP == "127.0.0.1")
      Heard = true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: hello GROUP PORT\n"), 2;
  // Declared before the socket, so destroyed after it: the handler bound below is given this
  // object's address.
  TListener listener;
  skylark::TMulticastSocket socket(nullptr);
  socket.SetLocalIP("127.0.0.1");
  socket.SetGroupAddress(argv[1]);
  socket.SetGroupPort(static_cast<std::uint16_t>(std::atoi(argv[2])));
  socket.SetOnRecv(skylark::TUDPOnRecv::Bind<&TListener::DataArrive>(&listener));
  socket.SetActived(true);
  if (!socket.Actived())
    return std::fprintf(stderr, "cannot open: %s\n", socket.LastError().c_str()), 1;
  // Waits about 5 seconds at most, 500 rounds of 10 ms, and sends on every 50th round (i = 0, 50,
  // ... 450), up to ten times, so one lost datagram does not fail the run.
  for (int i = 0; i < 500 && !listener.Heard; ++i) {
    if (i % 50 == 0) socket.Send(kText, std::strlen(kText));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  socket.SetActived(false);
  if (!listener.Heard) return std::fprintf(stderr, "the datagram did not come back\n"), 1;
  std::puts("exchanged a datagram");
  return 0;
}
