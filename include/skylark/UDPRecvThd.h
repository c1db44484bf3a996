// TUDPRecvThd: a receive thread, which waits on a UDP socket and calls a handler once per
// datagram. An open TMulticastSocket that reads runs one of its own; a program that holds a
// UDP socket of its own may run one on it as well:
//
//   skylark::TUDPRecvThd receiver(fd, skylark::TUDPOnRecv::Bind<&TMyApp::DataArrive>(&app),
//                                 16384);  // running once constructed
//   ...
//   receiver.Stop();  // or let the destructor stop it; close fd before or after
//
// What a caller may rely on:
// - The handler is called on the receive thread, once per datagram, one call after another in
//   arrival order, with the datagram's bytes, its length and its sender's address and port,
//   as TMulticastSocket's handler is (TUDPOnRecv, MulticastSocket.h): the buffer is valid only
//   during the call; len is -1 for a datagram longer than the receive length, the buffer then
//   holding its first receive-length bytes, and for a read that failed. Without a handler the
//   datagrams are read and dropped.
// - The wait has no time-out, so an idle receiver takes no processor time.
// - Stop() ends the wait at once, without waiting for a datagram, by shutting the socket's read
//   side, which stays shut; no handler call begins after it.
// - The receiver reads through a descriptor of its own, a duplicate of the one given, which it
//   closes once its thread has ended. The caller's descriptor stays the caller's, to close
//   before or after the stop: closing it does not end the receiver (only Stop() or the
//   destructor does), the socket lives on until both are closed, and the receiver never uses
//   the caller's number again (the system may give it to another file at once).
// - When the socket cannot be read at all the thread ends after one handler call with len -1,
//   and ReceiveError() says why. An exception that escapes the handler ends the thread, never
//   the process; ReceiveError() gives its message.
#pragma once

#include <cstdint>
#include <memory>

#include <skylark/Export.h>
#include <skylark/UDPOnRecv.h>
#include <skylark/core/String.h>
#include <skylark/core/TThread.h>

namespace skylark {

struct TGroupEndpoint;

class SKYLARK_API TUDPRecvThd final : public TThread {
 public:
  // The longest receive length: the most that one read asks for.
  static constexpr std::int32_t kMaxReceiveLength = 63488;

  // Copies the descriptor of a datagram socket, the handler and the receive length
  // (1..kMaxReceiveLength), then starts the thread. Throws Exception naming the value for a
  // descriptor that is no datagram socket or a length out of range, std::system_error when no
  // thread can be started, or no duplicate of the descriptor or wait set made for it (no
  // descriptor left).
  TUDPRecvThd(int socketHandle, TUDPOnRecv handler, std::int32_t receiveLength);
  // Stops the thread when it still runs (Stop), then waits for its end, and so for a handler
  // call in progress: a handler must not wait for the thread that destroys its receiver.
  ~TUDPRecvThd() override;

  // Asks the thread to end and ends its wait. Callable from any thread, the receive thread
  // itself (a handler) included.
  void Stop();
  // Why the thread ended early, as TMulticastSocket::ReceiveError() tells it; empty otherwise.
  // Safe to read from any thread.
  String ReceiveError() const;

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  // The thread's sockets, storage and shared state, known to the library alone.
  struct TParts;
  // How a component makes its receiver (through its endpoint): it starts the thread itself once
  // it has recorded it.
  friend struct TGroupEndpoint;
  explicit TUDPRecvThd(std::unique_ptr<TParts> parts);

  const std::unique_ptr<TParts> F;
};

}  // namespace skylark
