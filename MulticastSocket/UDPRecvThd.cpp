#include <skylark/UDPRecvThd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <skylark/core/Exception.h>
#include "MulticastSocket/Delivery.h"
#include "MulticastSocket/ReceivePath.h"
#include "MulticastSocket/ReceiveSlots.h"
#include "MulticastSocket/ReceiverParts.h"

namespace skylark {

std::uint64_t TReceiveError::Renew() {
  std::lock_guard lock(FLock);
  FMessage.clear();
  return ++FOpen;
}

void TReceiveError::Keep(std::uint64_t open, String message) {
  std::lock_guard lock(FLock);
  if (open == FOpen) FMessage = std::move(message);
}

String TReceiveError::Message() const {
  std::lock_guard lock(FLock);
  return FMessage;
}

void THandlerTurn::Finish() {
  {
    std::lock_guard lock(FLock);
    FFinished = true;
  }
  FChanged.notify_all();
}

bool THandlerTurn::WaitFinished(const TThread& waiter) {
  std::unique_lock lock(FLock);
  // The stop sets the flag before it takes the lock to wake this wait, so it is never missed.
  FChanged.wait(lock, [&] { return FFinished || waiter.Terminated(); });
  return FFinished;
}

void THandlerTurn::Wake() {
  { std::lock_guard lock(FLock); }
  FChanged.notify_all();
}

TUDPRecvThd::TUDPRecvThd(std::unique_ptr<TParts> parts)
    : TThread("skylark-recv"), F(std::move(parts)) {}

TUDPRecvThd::TUDPRecvThd(int socketHandle, TUDPOnRecv handler, std::int32_t receiveLength)
    : TUDPRecvThd([&] {
        int type = 0;
        socklen_t size = sizeof type;
        const bool asked = sys::getsockopt(socketHandle, SOL_SOCKET, SO_TYPE, &type, &size) == 0;
        const int error = asked ? 0 : errno;
        if (!asked || type != SOCK_DGRAM)
          throw Exception("TUDPRecvThd descriptor " + std::to_string(socketHandle) +
                          " refused: takes a datagram socket" +
                          (asked ? "" : String(" (") + std::strerror(error) + ")"));
        if (receiveLength < 1 || receiveLength > kMaxReceiveLength)
          throw Exception("TUDPRecvThd receive length " + std::to_string(receiveLength) +
                          " refused: takes 1 to " + std::to_string(kMaxReceiveLength));
        // The family decides the room that a sender takes in the ring's buffers.
        int family = AF_INET;
        size = sizeof family;
        sys::getsockopt(socketHandle, SOL_SOCKET, SO_DOMAIN, &family, &size);
        auto parts = std::make_unique<TParts>();
        // Neither way of waiting can tell that the caller closed its descriptor, so the
        // receiver holds one of its own (docs/receive-engine.md, "A caller's socket").
        parts->Own = sys::duplicate(socketHandle);
        if (parts->Own < 0) {
          const int failed = errno;
          parts->Own = sys::kNoSocket;
          throw std::system_error(
              failed, std::system_category(),
              "TUDPRecvThd duplicate of descriptor " + std::to_string(socketHandle));
        }
        parts->Sockets.Group = parts->Own;
        parts->Sockets.Family = family;
        parts->Handler = handler;
        parts->ReceiveLength = receiveLength;
        String step;
        parts->Path = MakeReceivePath(parts->Sockets, std::make_shared<TReceiveSlots>(), step);
        if (parts->Path == nullptr)
          throw std::system_error(errno, std::system_category(), "TUDPRecvThd " + step);
        parts->Error = std::make_shared<TReceiveError>();
        parts->Open = parts->Error->Renew();
        parts->StopWhenDestroyed = true;
        return parts;
      }()) {
  // The class is final: the object is complete here, so the thread may run its Execute.
  Start();
}

TUDPRecvThd::~TUDPRecvThd() {
  if (F->StopWhenDestroyed && !Terminated()) Stop();
  // The thread reads this object's members until it ends, so it must end before they go.
  WaitFor();
}

void TUDPRecvThd::Stop() {
  Terminate();
  // The flag first, then the read side shut for good, which ends this wait and every later one
  // (docs/receive-engine.md, "The stop"); the result says nothing (ENOTCONN without a peer).
  sys::shutdown(F->Sockets.StopSide(), SHUT_RD);
  if (F->After != nullptr) F->After->Wake();
}

String TUDPRecvThd::ReceiveError() const {
  return F->Error->Message();
}

void TUDPRecvThd::DoTerminate() {
  // However Execute ended, this thread calls the handler no more.
  F->Turn->Finish();
  // What ended Execute escaped the handler.
  const std::exception_ptr fatal = FatalException();
  if (fatal == nullptr) return;
  String message;
  try {
    std::rethrow_exception(fatal);
  } catch (const std::exception& e) {
    // what() may be null in a careless exception class: never read through that.
    const char* what = e.what();
    message = what != nullptr && *what != '\0' ? what : "an exception without a message";
  } catch (...) {
    message = "an exception that is not a std::exception";
  }
  F->Error->Keep(F->Open, std::move(message));
}

void TUDPRecvThd::Execute() {
  SetCurrentPriority(TThreadPriority::tpHighest);
  // A receiver of the same component that was stopped from inside its handler may still be in
  // that call: this one begins once it has returned.
  if (F->After != nullptr && !F->After->WaitFinished(*this)) return;
  TDelivery delivery(*this, F->Handler, F->ReceiveLength);
  String why;
  F->Path->Run(delivery, why);
  if (!why.empty()) F->Error->Keep(F->Open, std::move(why));
}

}  // namespace skylark
