// Asio's UDP socket as a receiver: async_receive_from, re-armed from its own handler.
#include <asio.hpp>
#include <cstdio>
#include <thread>

#include "bench/Harness.h"
#include "bench/Receivers.h"

namespace bench {
namespace {

class AsioReceiver final : public Receiver {
 public:
  explicit AsioReceiver(const Where& at) {
    using asio::ip::udp;
    asio::error_code e;
    FSocket.open(udp::v4(), e);
    // Each step runs only while `e` is clear, so the first failure skips the rest and is the one
    // reported below.
    if (!e) FSocket.set_option(udp::socket::reuse_address(true), e);
    if (!e) FSocket.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), e);
    if (!e) FSocket.bind({asio::ip::address_v4::any(), static_cast<unsigned short>(at.Port)}, e);
    if (!e)
      FSocket.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(at.Group),
                                                         asio::ip::address_v4::loopback()),
                         e);
    FOk = !e;
    if (!FOk) std::fprintf(stderr, "asio: %s\n", e.message().c_str());
    // Armed before the thread starts: run() returns as soon as it has no work, and the pending
    // receive is that work. After a failed set-up nothing is armed, so run() returns at once and
    // the thread is still there to join.
    if (FOk) Arm();
    FThread = std::thread([this] {
      RaiseLikeTheComponent();
      FContext.run();
    });
  }
  ~AsioReceiver() override {
    // stop() makes run() return although a receive is pending; the join then keeps the socket and
    // the buffer alive until the thread has left them.
    FContext.stop();
    FThread.join();
  }
  bool Ok() const override { return FOk; }

 private:
  void Arm() {
    FSocket.async_receive_from(asio::buffer(FData), FFrom, [this](asio::error_code e, std::size_t) {
      if (e) return;
      Count();
      Arm();
    });
  }

  asio::io_context FContext{1};
  asio::ip::udp::socket FSocket{FContext};
  asio::ip::udp::endpoint FFrom;
  char FData[65536];
  bool FOk = false;
  std::thread FThread;
};

}  // namespace

std::unique_ptr<Receiver> MakeAsio(const Where& at) {
  return std::make_unique<AsioReceiver>(at);
}

}  // namespace bench
