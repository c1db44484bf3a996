// A handler target that keeps what arrives, and a loopback component set up for a test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <skylark/MulticastSocket.h>
#include "tests/support/TestSupport.h"

namespace skylark::test {

struct Datagram {
  std::vector<unsigned char> Bytes;
  std::int32_t Len;
  String FromIP;
  std::uint16_t FromPort;
  std::string Text() const { return {Bytes.begin(), Bytes.end()}; }
};

class Collector {
 public:
  // Called on the receive thread after the datagram is stored; may be replaced before open.
  std::function<void(const Datagram&)> Then;
  Collector() = default;
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  // How many bytes of the buffer to keep when a datagram arrives cut (len -1).
  std::size_t KeepOnCut = 0;

  void DataArrive(const void* buffer, std::int32_t len, String fromIP, std::uint16_t fromPort);
  TUDPOnRecv Handler() { return TUDPOnRecv::Bind<&Collector::DataArrive>(this); }

  // Waits until `n` datagrams arrived or the deadline passed; true when they did.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 5s);
  std::vector<Datagram> Got() const;
  std::size_t Count() const;
  // True when two handler calls ever ran at the same time.
  bool Overlapped() const { return FOverlapped.load(); }

 private:
  mutable std::mutex FLock;
  std::condition_variable FArrived;
  std::vector<Datagram> FGot;
  std::atomic<int> FInside{0};
  std::atomic<bool> FOverlapped{false};
};

// A component on 127.0.0.1 with a fresh group and port, not yet open.
std::unique_ptr<TMulticastSocket> LoopbackSocket(const Endpoint& at);

// Runs `work`; a test whose work does not end within `limit` fails and its process ends, since
// nothing can be trusted after a hang.
void CompletesWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                     const char* what);

}  // namespace skylark::test
