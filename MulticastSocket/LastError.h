// TLastError: why the last open, Send or refused writer call of a component failed.
//
// Send may run on any thread while the component is open, so the reason is guarded. A success
// clears it; the flag lets a Send that follows a success skip the lock, so a Send that works
// costs one load more than the call itself.
#pragma once

#include <atomic>
#include <mutex>

#include <skylark/core/String.h>

namespace skylark {

class TLastError {
 public:
  void Set(String reason);
  void Clear() {
    if (FSet.load(std::memory_order_acquire)) ClearHeld();
  }
  String Get() const;

 private:
  void ClearHeld();

  mutable std::mutex FLock;
  String FReason;
  std::atomic<bool> FSet{false};
};

}  // namespace skylark
