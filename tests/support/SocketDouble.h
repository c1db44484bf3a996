// The recording double behind the platform seam of the test build.
//
// Every call goes to the real OS unless the test says otherwise, and is recorded with its
// arguments. A test can make a chosen call fail, fake the host's name and addresses, the
// socket service's start-up and the adapter source. Every socket call also passes the network
// guard (LoopbackGuard.h). Safe to use from several threads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace skylark::test {

struct SocketCall {
  std::string Name;  // the seam function: "socket", "setsockopt", "bind", "close", ...
  int Fd = -1;
  int Level = 0;
  int Option = 0;
  std::vector<unsigned char> Value;  // setsockopt's value bytes
  socklen_t Length = 0;              // setsockopt's and bind's length
  sockaddr_in Address{};             // bind's and sendto's address
  sockaddr_in6 Address6{};           // the same where it is an IPv6 one (sin6_family AF_INET6)
  std::string Text;                  // the name looked up
  int Protocol = -1;                 // socket's protocol argument
  // sendmmsg: how many of its messages are segmented (UDP_SEGMENT), and how many datagrams
  // all of its messages carry.
  unsigned Segmented = 0;
  std::size_t Datagrams = 0;
  long Result = 0;

  // The setsockopt value read as a 32-bit integer (0 when it is shorter).
  std::int32_t IntValue() const;
};

struct FakeAdapter {
  int Number;
  std::optional<std::array<std::uint8_t, 6>> Address;  // none: its status query fails
  std::string Name = "";                               // empty: its name query fails
};

struct FakeInterfaceAddress {
  std::string Interface;  // "lo", "eth1"
  std::string Address;    // dotted-decimal; empty: the interface has no IPv4 address
  bool Up = true;
  std::string Address6 = "";  // an IPv6 address without zone ("fe80::1"); empty: none
  bool Multicast = true;      // IFF_MULTICAST ("lo" never has it)
};

class SocketDouble {
 public:
  static SocketDouble& Get();

  // Back to forwarding everything, with no record and no fault.
  void Reset();

  // Whether this process's receivers read through io_uring (the kernel allows it and
  // SKYLARK_RECEIVE_PATH does not say recvmmsg), and the calls by which a receive thread then
  // reads and waits: "uring_completions" and "uring_submit_and_wait", else "recvmmsg" and
  // "epoll_wait". A read fault for ReadCall() fails a read on either path.
  static bool ReadsThroughUring();
  static const char* ReadCall() { return ReadsThroughUring() ? "uring_completions" : "recvmmsg"; }
  static const char* WaitCall() {
    return ReadsThroughUring() ? "uring_submit_and_wait" : "epoll_wait";
  }

  std::vector<SocketCall> Calls() const;
  std::vector<SocketCall> Calls(const std::string& name) const;
  // The calls on descriptor `fd` (socket's result counts as its first call).
  std::vector<SocketCall> CallsOn(int fd) const;
  void ClearCalls();

  // The `nth` next call named `name` fails with errno `error` (setsockopt: only calls with
  // `option`, or any when it is -1). For "uring_completions" the nth datagram that a receive of
  // the io_uring path completes is made a failed receive instead.
  void Fail(const std::string& name, int option = -1, int nth = 1, int error = EIO);
  // Every call named `name` fails with `error` from now on, until Reset.
  void FailEvery(const std::string& name, int error);
  // Segmented messages (UDP_SEGMENT) are refused, as a kernel or device that cannot segment
  // refuses them, until Reset; with `atOrAbove`, only those whose segments have at least that
  // many bytes (a route whose MTU is too small for them). As the kernel does, a sendmmsg sends
  // the messages before the first refused one and gives their count, and fails with `error`
  // when the first refused one is its first.
  void RefuseSegmentation(int error, std::size_t atOrAbove = 0);
  // A segmented message of more than `most` datagrams is refused with EINVAL, as kernels
  // before Linux 6.10 refuse more than 64 (UDP_MAX_SEGMENTS), until Reset; the messages
  // before it go, as with RefuseSegmentation.
  void LimitSegments(std::size_t most);
  // `hook` runs once, on the calling thread, just before the next call named `name` is
  // recorded and made: a test can put another thread's action exactly there.
  void BeforeNext(const std::string& name, std::function<void()> hook);
  // Fake the host's name (none: the OS's) and its address list (none: the resolver's; an
  // empty list: a host entry with no address).
  void SetHostName(std::optional<std::string> name);
  void SetHostAddresses(std::optional<std::vector<std::string>> addresses);
  // The same for the IPv6 lookup of the host's name (gethostbyname6).
  void SetHostAddresses6(std::optional<std::vector<std::string>> addresses);
  // Fake the interface addresses that getifaddrs and getifaddrs6 list (none: the host's; an
  // empty list: a host whose interfaces carry no address), and with them the interfaces that
  // getiflinks lists ("lo" is the loopback one) and their indexes, which if_nametoindex and
  // if_indextoname give: 1, 2, ... in the order in which the list first names each.
  void SetInterfaceAddresses(std::optional<std::vector<FakeInterfaceAddress>> addresses);
  // The protocol number that the lookup of a protocol name gives (none: the OS's).
  void SetProtocolNumber(std::optional<int> number);
  // The version that a successful start-up reports (none: the requested one).
  void SetStartupVersion(std::optional<std::uint16_t> version);
  // Fake the adapter source (none: the host's).
  void SetAdapters(std::optional<std::vector<FakeAdapter>> adapters);

  // For the seam functions only.
  struct State;
  State& state() { return *FState; }

 private:
  SocketDouble();
  State* FState;
};

}  // namespace skylark::test
