// The receivers that the suite compares: each joins a group on loopback, counts what it gets
// on a thread of its own, and stops and joins that thread when destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class Receiver {
 public:
  virtual ~Receiver() = default;
  // Datagrams delivered so far (written by the receiving thread only).
  const std::atomic<long>& Delivered() const { return FDelivered; }
  // False when it could not open; the reason has been printed.
  virtual bool Ok() const = 0;

 protected:
  // One writer: a plain store is enough and costs what a user's counter would.
  void Count(long n = 1) {
    FDelivered.store(FDelivered.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

 private:
  std::atomic<long> FDelivered{0};
};

struct Where {
  std::string Group;
  int Port;
  // Raw receivers only: bind to the group's address instead of the wildcard address.
  bool BindToGroup = false;
};

struct Contender {
  std::string Name;  // as printed and charted
  std::string Key;   // one word, for data files
  std::function<std::unique_ptr<Receiver>(const Where&)> Make;
};

// What this build has: the component (at the suite's receive buffer and at its default), raw
// blocking recvfrom, raw recvmmsg, raw UDP_GRO, io_uring multishot when liburing is there,
// libuv plain and with recvmmsg, Asio. `notes` gets a line for each one left out. Every
// receiving thread runs at the component's priority.
std::vector<Contender> Contenders(std::vector<std::string>& notes);

// Single contenders, for the suites that need one by name.
// `recvmmsgPath`: read through recvmmsg even where io_uring is there (SKYLARK_RECEIVE_PATH).
std::unique_ptr<Receiver> MakeComponent(const Where& at, int receiveBuffer,
                                        bool recvmmsgPath = false);
std::unique_ptr<Receiver> MakeRawRecvfrom(const Where& at);
std::unique_ptr<Receiver> MakeRawRecvmmsg(const Where& at);
std::unique_ptr<Receiver> MakeRawGro(const Where& at);
// Raw recvmmsg into 33 slots of 63,488 bytes starting `offset` bytes past a page boundary (-1:
// wherever new char[] puts them).
std::unique_ptr<Receiver> MakeRawPlaced(const Where& at, long offset);

}  // namespace bench
