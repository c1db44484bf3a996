// TLastError: why the last open, Send or refused writer call of a component failed, in words
// and as a code.
//
// Send may run on any thread while the component is open, so the reason is guarded. A success
// clears it; the flag lets a Send that follows a success skip the lock, so a Send that works
// costs one load more than the call itself.
#pragma once

#include <atomic>
#include <mutex>
#include <system_error>

#include <skylark/MulticastError.h>
#include <skylark/core/String.h>

namespace skylark {

class TLastError {
 public:
  void Set(String reason, std::error_code code);
  // A failed system call: `error` is its errno.
  void SetSystem(String reason, int error) {
    Set(std::move(reason), std::error_code(error, std::system_category()));
  }
  void Clear() {
    if (FSet.load(std::memory_order_acquire)) ClearHeld();
  }
  String Get() const;
  std::error_code Code() const;

 private:
  void ClearHeld();

  mutable std::mutex FLock;
  String FReason;
  std::error_code FCode;
  std::atomic<bool> FSet{false};
};

}  // namespace skylark
