#include "MulticastSocket/MulticastSocketUnit.h"

#include "MulticastSocket/MulticastSocket.h"
#include "MulticastSocket/SocketService.h"
#include "platform/framework/ClassRegistry.h"
#include "platform/framework/Palette.h"

namespace skylark {

void MulticastSocketUnitInitialization() {
  MulticastSocketInitialization();
  RegisterClass(TMulticastSocket::StaticClassType());
}

void MulticastSocketUnitFinalization() {
  UnRegisterClass(TMulticastSocket::StaticClassType());
  MulticastSocketFinalization();
}

std::int32_t MulticastSocketUnitCallCount() {
  return SocketServiceUseCount();
}

void Register() {
  RegisterComponents("Skylark", {&TMulticastSocket::StaticClassType()});
}

}  // namespace skylark
