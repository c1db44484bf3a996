// Construction, the configuration writers and the published property set.
#include <skylark/MulticastSocket.h>

#include <skylark/core/ClassRegistry.h>
#include "MulticastSocket/GroupEndpoint.h"

namespace skylark {
namespace {

constexpr std::uint32_t kFirstGroup = 0xE0000100;  // 224.0.1.0: 224.0.0.x is link-local
constexpr std::uint32_t kLastGroup = 0xEFFFFFFF;   // 239.255.255.255

bool InBufRange(std::int32_t value) {
  return value >= TMulticastSocket::kMinBufSize && value <= TMulticastSocket::kMaxBufSize;
}

}  // namespace

TMulticastSocket::TMulticastSocket(TComponent* owner) : FEndpoint(std::make_unique<TEndpoint>()) {
  // The host's first address first, then the other defaults, stored directly; the component
  // enters its owner's list only once all of them are in place.
  LocalIPValid(FLocalAddress);
  FCanRead = true;
  FCanWrite = true;
  FSendBufSize = 16384;
  FRecvBufSize = 16384;
  FGroupAddress = "225.0.0.1";
  FGroupPort = 6000;
  InsertIntoOwner(owner);
}

TMulticastSocket::~TMulticastSocket() {
  Close();
}

void TMulticastSocket::SetLocalIP(const String& value) {
  if (FActived) return;
  String address = value;
  if (LocalIPValid(address)) FLocalAddress = address;
}

void TMulticastSocket::SetCanRead(bool value) {
  if (!FActived) FCanRead = value;
}

void TMulticastSocket::SetCanWrite(bool value) {
  if (!FActived) FCanWrite = value;
}

void TMulticastSocket::SetSendBufSize(std::int32_t value) {
  if (!FActived && InBufRange(value)) FSendBufSize = value;
}

void TMulticastSocket::SetRecvBufSize(std::int32_t value) {
  if (!FActived && InBufRange(value)) FRecvBufSize = value;
}

void TMulticastSocket::SetGroupAddress(const String& value) {
  if (FActived) return;
  // Unreadable text parses as INADDR_NONE (255.255.255.255), which is outside the range.
  std::uint32_t address = ntohl(sys::inet_addr(value.c_str()));
  if (address >= kFirstGroup && address <= kLastGroup) FGroupAddress = value;
}

void TMulticastSocket::SetGroupPort(std::int32_t value) {
  if (!FActived) FGroupPort = value;
}

int TMulticastSocket::SocketHandle() const {
  return FEndpoint->SocketHandle;
}

String TMulticastSocket::ReceiveError() const {
  // Made anew by each open and shared with its receive threads, which fill it.
  return FEndpoint->ReceiveError != nullptr ? FEndpoint->ReceiveError->Message() : String();
}

const TClassInfo& TMulticastSocket::StaticClassType() {
  using T = TMulticastSocket;
  static const TClassInfo info{
      "TMulticastSocket",
      &TComponent::StaticClassType(),
      {
          Published<&T::LocalAddress, &T::SetLocalIP>("LocalAddress"),
          Published<&T::CanRead, &T::SetCanRead>("CanRead", true),
          Published<&T::CanWrite, &T::SetCanWrite>("CanWrite", true),
          Published<&T::SendBufSize, &T::SetSendBufSize>("SendBufSize", std::int32_t{16384}),
          Published<&T::RecvBufSize, &T::SetRecvBufSize>("RecvBufSize", std::int32_t{16384}),
          Published<&T::GroupAddress, &T::SetGroupAddress>("GroupAddress"),
          Published<&T::GroupPort, &T::SetGroupPort>("GroupPort", std::int32_t{6000}),
          Published<&T::Actived, &T::SetActived>("Actived", false),
          Published<&T::OnDataArrive, &T::SetOnRecv>("OnDataArrive"),
      },
      [](TComponent* owner) -> TComponent* { return new TMulticastSocket(owner); }};
  return info;
}

}  // namespace skylark
