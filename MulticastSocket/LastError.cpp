/*
 * Keeps a reason and its code under one mutex, with an atomic flag that lets Clear skip the lock
 * when nothing is held.
 */
#include "MulticastSocket/LastError.h"

#include <utility>

namespace skylark {

void TLastError::Set(String reason, std::error_code code) {
  std::lock_guard lock(FLock);
  FReason = std::move(reason);
  FCode = code;
  FSet.store(true, std::memory_order_release);
}

void TLastError::ClearHeld() {
  std::lock_guard lock(FLock);
  FReason.clear();
  FCode.clear();
  FSet.store(false, std::memory_order_release);
}

// Returns a copy made under the lock.
String TLastError::Get() const {
  std::lock_guard lock(FLock);
  return FReason;
}

std::error_code TLastError::Code() const {
  std::lock_guard lock(FLock);
  return FCode;
}

}  // namespace skylark
