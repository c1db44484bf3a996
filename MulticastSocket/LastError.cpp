/*
 * Changes the reason text and its flag together under one lock, so writers leave them agreeing.
 */
#include "MulticastSocket/LastError.h"

#include <utility>

namespace skylark {

void TLastError::Set(String reason) {
  std::lock_guard lock(FLock);
  FReason = std::move(reason);
  FSet.store(true, std::memory_order_release);
}

void TLastError::ClearHeld() {
  std::lock_guard lock(FLock);
  FReason.clear();
  FSet.store(false, std::memory_order_release);
}

String TLastError::Get() const {
  std::lock_guard lock(FLock);
  // The returned copy is made before the lock is released.
  return FReason;
}

}  // namespace skylark
