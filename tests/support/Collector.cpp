#include "tests/support/Collector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace skylark::test {

void Collector::DataArrive(const void* buffer, std::int32_t len, String fromIP,
                           std::uint16_t fromPort) {
  if (FInside.fetch_add(1) != 0) FOverlapped = true;
  Datagram d;
  // A cut datagram (-1) still has its first bytes in the buffer; they are not counted here.
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (len > 0) d.Bytes.assign(bytes, bytes + len);
  if (len < 0) d.Bytes.assign(bytes, bytes + KeepOnCut);
  d.Len = len;
  d.FromIP = std::move(fromIP);
  d.FromPort = fromPort;
  if (Then) Then(d);
  // The last touch is under the lock, which the destructor takes too: a test that sees the
  // receive thread gone (it may have freed itself, joined by no one) then destroys the collector
  // after it, in a way that TSan also sees.
  std::lock_guard lock(FLock);
  FGot.push_back(std::move(d));
  FInside.fetch_sub(1);
  FArrived.notify_all();
}

Collector::~Collector() {
  std::lock_guard lock(FLock);
}

bool Collector::WaitFor(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(FLock);
  return FArrived.wait_for(lock, limit, [&] { return FGot.size() >= n; });
}

std::vector<Datagram> Collector::Got() const {
  std::lock_guard lock(FLock);
  return FGot;
}

std::size_t Collector::Count() const {
  std::lock_guard lock(FLock);
  return FGot.size();
}

std::unique_ptr<TMulticastSocket> LoopbackSocket(const Endpoint& at) {
  auto s = std::make_unique<TMulticastSocket>(nullptr);
  s->SetLocalIP("127.0.0.1");
  s->SetGroupAddress(at.Group);
  s->SetGroupPort(at.Port);
  return s;
}

void CompletesWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                     const char* what) {
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not complete within %lld ms\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

}  // namespace skylark::test
