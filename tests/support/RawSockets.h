// Plain sockets for tests to talk to a component with, made through the guarded seam.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>

namespace skylark::test {

// A UDP socket that sends through the loopback interface: unbound, or bound to `from` (a
// loopback address such as 127.0.0.2, so that its datagrams come from there).
class RawSender {
 public:
  explicit RawSender(const std::string& from = "");
  ~RawSender();
  bool SendTo(const std::string& address, int port, const std::string& bytes);

 private:
  int FFd;
};

struct RawDatagram {
  std::string Bytes;
  std::string FromIP;
  int FromPort = 0;
  int TTL = -1;
};

// A socket joined to `group` on 127.0.0.1 at `port`, which reports each datagram's TTL.
class RawReceiver {
 public:
  RawReceiver(const std::string& group, int port);
  ~RawReceiver();
  bool Ok() const { return FFd >= 0; }
  std::optional<RawDatagram> Receive(std::chrono::milliseconds limit);

 private:
  int FFd;
};

}  // namespace skylark::test
