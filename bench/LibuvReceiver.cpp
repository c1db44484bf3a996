// libuv's UDP handle as a receiver, plain (one recvmsg per datagram) and with
// UV_UDP_RECVMMSG (up to 20 datagrams per call).
#include <uv.h>

#include <cstdio>
#include <thread>

#include "bench/Harness.h"
#include "bench/Receivers.h"

namespace bench {
namespace {

// The constructor sets everything up on the calling thread; from then on the handles belong to
// FThread, which runs the loop. The destructor reaches that thread through FStop alone, because
// uv_async_send is the libuv call that may be made from another thread.
class LibuvReceiver final : public Receiver {
 public:
  LibuvReceiver(const Where& at, bool mmsg) : FMmsg(mmsg) {
    uv_loop_init(&FLoop);
    FUdp.data = this;
    FStop.data = this;
    // Runs on the loop thread. Once both handles are closed nothing keeps the loop alive, so
    // uv_run returns and the destructor's join can finish.
    uv_async_init(&FLoop, &FStop, [](uv_async_t* a) {
      auto* self = static_cast<LibuvReceiver*>(a->data);
      uv_close(reinterpret_cast<uv_handle_t*>(&self->FUdp), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(&self->FStop), nullptr);
    });
    int rc = uv_udp_init_ex(&FLoop, &FUdp, AF_INET | (mmsg ? UV_UDP_RECVMMSG : 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<std::uint16_t>(at.Port));
    int buffer = kReceiveBuffer;
    // Each step runs only while rc is 0, so rc keeps the first failure for the message below.
    if (rc == 0) rc = uv_udp_bind(&FUdp, reinterpret_cast<sockaddr*>(&any), UV_UDP_REUSEADDR);
    if (rc == 0) rc = uv_udp_set_membership(&FUdp, at.Group.c_str(), "127.0.0.1", UV_JOIN_GROUP);
    if (rc == 0) rc = uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(&FUdp), &buffer);
    if (rc == 0) rc = uv_udp_recv_start(&FUdp, Alloc, Read);
    FOk = rc == 0;
    if (!FOk) std::fprintf(stderr, "libuv: %s\n", uv_strerror(rc));
    // The thread starts even after a failed step: FStop keeps the loop waiting until the
    // destructor signals it.
    FThread = std::thread([this] {
      RaiseLikeTheComponent();
      uv_run(&FLoop, UV_RUN_DEFAULT);
    });
  }
  ~LibuvReceiver() override {
    uv_async_send(&FStop);
    FThread.join();
    uv_loop_close(&FLoop);
    delete[] FBuffer;
  }
  bool Ok() const override { return FOk; }

 private:
  // With recvmmsg libuv cuts the buffer into 64 KiB chunks, one per datagram: 20 chunks give
  // its largest batch. One buffer, made once, reused.
  static void Alloc(uv_handle_t* h, std::size_t, uv_buf_t* buf) {
    auto* self = static_cast<LibuvReceiver*>(h->data);
    const std::size_t size = self->FMmsg ? 20 * 65536 : 65536;
    if (self->FBuffer == nullptr) self->FBuffer = new char[size];
    *buf = uv_buf_init(self->FBuffer, static_cast<unsigned>(size));
  }
  static void Read(uv_udp_t* h, ssize_t n, const uv_buf_t*, const sockaddr* from, unsigned) {
    // libuv also calls back with n 0 and no address when there is nothing more to read; an empty
    // datagram has n 0 with an address and is counted.
    if (n >= 0 && from != nullptr) static_cast<LibuvReceiver*>(h->data)->Count();
  }

  bool FMmsg;
  bool FOk = false;
  char* FBuffer = nullptr;
  uv_loop_t FLoop;
  uv_udp_t FUdp;
  uv_async_t FStop;
  std::thread FThread;
};

}  // namespace

std::unique_ptr<Receiver> MakeLibuv(const Where& at, bool mmsg) {
  return std::make_unique<LibuvReceiver>(at, mmsg);
}

}  // namespace bench
