#include "MulticastSocket/SocketService.h"

#include <skylark/core/Exception.h>
#include "platform/sockets.h"

namespace skylark {
namespace {

// Initialization and finalization run one at a time, at load and unload: no lock is needed.
int gUseCount = 0;
sys::ServiceRecord gServiceRecord;
constexpr std::uint16_t kRequestedVersion = 2;  // 2.0: major version in the low byte

}  // namespace

void MulticastSocketInitialization() {
  // The count goes up before the attempt: a failed start-up still counts, and is matched by
  // a finalization like any other.
  if (gUseCount++ > 0) return;
  if (sys::ServiceStartup(kRequestedVersion, &gServiceRecord) != 0)
    throw Exception("Cannot use the socket service!");
  // Whatever version the service agreed to, the module goes on with it.
}

void MulticastSocketFinalization() {
  if (--gUseCount == 0) sys::ServiceCleanup();  // its result tells nothing worth acting on
}

int SocketServiceUseCount() {
  return gUseCount;
}

}  // namespace skylark
