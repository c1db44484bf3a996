/*
 * Starts the socket service before the classes become known by name, and undoes both in reverse
 * order.
 */
#include "MulticastSocket/MulticastSocketUnit.h"

#include <skylark/MulticastSocket.h>
#include <skylark/core/ClassRegistry.h>
#include <skylark/packages/Palette.h>
#include "MulticastSocket/SocketService.h"

namespace skylark {

void MulticastSocketUnitInitialization() {
  // Comes first because it may throw: then neither class has been registered.
  MulticastSocketInitialization();
  RegisterClass(TMulticastSocket::StaticClassType());
  RegisterClass(TMulticastSocket6::StaticClassType());
}

void MulticastSocketUnitFinalization() {
  UnRegisterClass(TMulticastSocket6::StaticClassType());
  UnRegisterClass(TMulticastSocket::StaticClassType());
  MulticastSocketFinalization();
}

std::int32_t MulticastSocketUnitCallCount() {
  return SocketServiceUseCount();
}

void Register() {
  // Passes pointers to the descriptions, which are function statics and so outlive this call.
  RegisterComponents("Skylark",
                     {&TMulticastSocket::StaticClassType(), &TMulticastSocket6::StaticClassType()});
}

}  // namespace skylark
