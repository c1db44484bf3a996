// Stores a data module with one open socket in a form file, restores it into a fresh module
// and shows that the restored socket is open and receiving, all on loopback.
//
//   saved_form [file]      (default: saved_form.sfm in the current folder)
#include <skylark/MulticastSocket.h>
#include <skylark/core/Exception.h>
#include <skylark/core/TDataModule.h>
#include <skylark/forms/FormFile.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

using namespace skylark;

// The application's module: the one method its form may name.
class TMain : public TDataModule {
 public:
  TMain() { PublishMethod<TUDPOnRecv, &TMain::Socket1DataArrive>("Socket1DataArrive"); }
  // The sockets go first: their receive threads call Socket1DataArrive, which uses Arrived.
  ~TMain() override { DestroyComponents(); }

  // len -1: the datagram was longer than the socket's SendBufSize, and the buffer holds that
  // many of its first bytes; no SendBufSize is below kMinBufSize.
  void Socket1DataArrive(const void* buffer, std::int32_t len, String fromIP,
                         std::uint16_t fromPort) {
    const int shown = len < 0 ? TMulticastSocket::kMinBufSize : len;
    std::printf("%s:%u: %.*s%s\n", fromIP.c_str(), fromPort, shown,
                static_cast<const char*>(buffer), len < 0 ? " (cut)" : "");
    ++Arrived;
  }
  std::atomic<int> Arrived{0};
};

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "saved_form.sfm";
  try {
    {
      TMain main;
      main.SetName("Main");
      auto* socket = new TMulticastSocket(&main);  // main owns it
      socket->SetName("Socket1");
      socket->SetLocalIP("127.0.0.1");  // loopback: nothing leaves this machine
      if (socket->LocalAddress() != "127.0.0.1")
        return std::fprintf(stderr, "127.0.0.1 is not one of this host's addresses\n"), 1;
      socket->SetGroupAddress("225.0.0.77");
      socket->SetGroupPort(7077);
      socket->SetOnRecv(TUDPOnRecv::Bind<&TMain::Socket1DataArrive>(&main));
      // Opens, and Actived is stored True so that restoring opens it again; Connect's result is
      // the open's, which Actived() read afterwards is not once a handler may close it.
      if (!socket->Connect())
        return std::fprintf(stderr, "cannot open 225.0.0.77:7077 on 127.0.0.1\n"), 1;
      SaveFormFile(main, path);
    }  // closed and gone

    std::cout << "Saved " << path << ":\n" << std::ifstream(path).rdbuf();

    TMain restored;
    ReadFormFile(path, restored);  // opens Socket1 and starts its receiver
    auto& socket = dynamic_cast<TMulticastSocket&>(*restored.FindComponent("Socket1"));
    std::printf("Restored Socket1: %s\n", socket.Actived() ? "open" : "closed");
    if (!socket.Actived()) return 1;
    socket.Send("restored and receiving", 22);  // our own datagram loops back
    for (int i = 0; i < 200 && restored.Arrived == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return restored.Arrived > 0 ? 0 : 1;
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
}
