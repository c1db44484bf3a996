// What the endpoints of both component classes do alike: start and stop the receive thread,
// close the sockets, and keep the reason of a failed step.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "MulticastSocket/GroupEndpoint.h"
#include "MulticastSocket/KernelLimits.h"
#include "MulticastSocket/SocketProperties.h"
#include "platform/sockets.h"

namespace skylark {
namespace {

// The code of what kept a receive thread from starting: the system's where it said why.
std::error_code CodeOf(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code();
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr)
    return std::make_error_code(std::errc::not_enough_memory);
  return TMulticastError::NoReceiveThread;
}

}  // namespace

std::error_code TGroupEndpoint::StartReceiver(TUDPOnRecv handler, std::int32_t receiveLength,
                                              String& why) {
  if (Receiver != nullptr) return {};
  if (SocketHandle == sys::kNoSocket) {
    // A receiver without a socket would end at once, and stay recorded: the next open would
    // then start none and hear nothing.
    why = "StartReceive: the component is not open; no receiver started";
    return TMulticastError::NotOpen;
  }
  if (Wait == nullptr && !MakeWaitSet(false)) {
    why = "start the receive thread: " + LastError.Get();
    return LastError.Code();
  }
  TUDPRecvThd* receiver = nullptr;
  try {
    auto parts = std::make_unique<TUDPRecvThd::TParts>();
    parts->Sockets = {GroupSocket, SocketHandle, Family};
    parts->Handler = handler;
    parts->ReceiveLength = receiveLength;
    parts->Path = Wait;
    parts->Error = ReceiveError;
    parts->Open = Open;
    parts->After = PendingCall;
    receiver = new TUDPRecvThd(std::move(parts));
  } catch (const std::exception& error) {
    why = String("start the receive thread: ") + error.what();
    return CodeOf(error);
  }
  // Recorded before it runs, so that a Close from its first handler call stops it.
  Receiver = receiver;
  try {
    receiver->Start();
  } catch (const std::exception& error) {
    Receiver = nullptr;
    delete receiver;
    why = String("start the receive thread: ") + error.what();
    return CodeOf(error);
  }
  // The handler may have closed or destroyed the component already: touch nothing more.
  return {};
}

void TGroupEndpoint::StopReceiver() {
  if (Receiver == nullptr) return;
  TUDPRecvThd* receiver = std::exchange(Receiver, nullptr);
  receiver->Stop();
  // Stopped from inside its handler, it is still in that call: the next receiver waits for it.
  if (receiver->IsCurrentThread()) PendingCall = receiver->F->Turn;
  // From another thread this waits for a handler call in progress and the thread's end;
  // from a handler it lets the thread free itself once the handler has returned.
  TThread::Release(receiver);
}

void TGroupEndpoint::CloseSockets() {
  Wait.reset();  // a receiver stopped from its own handler keeps it until it ends
  for (sys::Socket* s : {&GroupSocket, &SocketHandle})
    if (*s != sys::kNoSocket) sys::close(std::exchange(*s, sys::kNoSocket));
}

String TGroupEndpoint::OpenAlready(const char* step) const {
  return String(step) + ": the component is open already (socket " + std::to_string(SocketHandle) +
         "); nothing changed";
}

int TGroupEndpoint::Opened() {
  if (BufferNote.empty())
    LastError.Clear();
  else
    LastError.Set(BufferNote, TMulticastError::RecvBufCapped);
  return 0;
}

bool TGroupEndpoint::LookUpUdp(int& protocol) {
  sys::ProtoEntry udp;
  if (sys::getprotobyname("UDP", udp) != 0) {
    // The lookup reads /etc/protocols: without a descriptor free it cannot even look.
    if (const int error = errno; error != ENOENT) return Failed("protocol lookup UDP");
    CloseSockets();
    LastError.Set("protocol lookup UDP: not in the host's protocol database (/etc/protocols)",
                  TMulticastError::NoUdpProtocol);
    return false;
  }
  protocol = udp.Entry.p_proto;
  return true;
}

bool TGroupEndpoint::MakeWaitSet(bool closeOnFailure) {
  String step;
  try {
    if (Slots == nullptr) Slots = std::make_shared<TReceiveSlots>();
    Wait = MakeReceivePath({GroupSocket, SocketHandle, Family}, Slots, step);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    step = "the receiver's storage";
  }
  if (Wait != nullptr) return true;
  if (closeOnFailure) return Failed(step);
  const int error = errno;
  LastError.SetSystem(step + ": " + std::strerror(error), error);
  return false;
}

bool TGroupEndpoint::SetOwnOption(int level, int option, const char* name, std::int32_t value) {
  if (SetInt(SocketHandle, level, option, value)) return true;
  return Failed(String("setsockopt ") + name + " " + std::to_string(value));
}

bool TGroupEndpoint::SetGroupBuffer(std::int32_t recvBufSize, std::int32_t kernelRecvBufSize) {
  const std::int32_t asked = kernelRecvBufSize != 0 ? kernelRecvBufSize : recvBufSize;
  if (!SetInt(GroupSocket, SOL_SOCKET, SO_RCVBUF, asked))
    return Failed("setsockopt SO_RCVBUF " + std::to_string(asked) + " on the group socket");
  if (kernelRecvBufSize == 0) return true;
  // Linux caps the value at net.core.rmem_max without an error and keeps twice what it granted
  // (the rest is its own bookkeeping), so only reading it back tells. A socket that cannot say
  // is left as it is: the buffer works whatever its size.
  std::int32_t kept = 0;
  socklen_t length = sizeof kept;
  if (sys::getsockopt(GroupSocket, SOL_SOCKET, SO_RCVBUF, &kept, &length) != 0) return true;
  const std::int32_t granted = kept / 2;
  if (granted >= asked) return true;
  BufferNote = Property(kKernelRecvBufSize).Name + " " + std::to_string(asked) +
               ": the kernel granted " + std::to_string(granted) + " bytes";
  if (const auto limit = RecvBufLimit())
    BufferNote += " (net.core.rmem_max " + std::to_string(*limit) + ")";
  return true;
}

bool TGroupEndpoint::Failed(const String& step) {
  // Each step names itself and its value; the reason adds the system's message.
  const int error = errno;
  CloseSockets();
  LastError.SetSystem(step + ": " + std::strerror(error), error);
  return false;
}

}  // namespace skylark
