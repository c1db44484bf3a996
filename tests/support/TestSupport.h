// What the tests share: a fresh group and port per test, waits with deadlines, and counts of
// this process's descriptors and threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace skylark::test {

using namespace std::chrono_literals;

// A port and a group that no other test, of this process or another, uses while this
// process lives; the group follows from the port.
struct Endpoint {
  std::string Group;
  std::int32_t Port;
};
Endpoint FreshEndpoint();

// The ports that tests use: below Linux's ephemeral range (32768 and up), where unbound senders
// get theirs and hold them without SO_REUSEADDR.
constexpr std::int32_t kFirstTestPort = 10000;
constexpr std::int32_t kTestPortCount = 32768 - kFirstTestPort;
// The lock file through which every test process, C++ or Python, claims its ports: a claim is
// a lock on the port's byte (tests/support/loopback_net.py takes the same locks).
constexpr const char* kPortClaims = "/tmp/skylark-test-ports.lock";

// Claims the first port of the tests' range from `from` on (wrapping round) that this process
// has not handed out, that no other process has claimed, and that no socket holds now; the
// claim lasts until this process ends. Throws std::runtime_error when every port is taken.
std::int32_t ClaimPort(std::int32_t from);
// Claims `port` through `fd`, a descriptor of kPortClaims: false while a lock through another
// descriptor (of this process or another) holds it.
bool LockPortByte(int fd, std::int32_t port);

// Polls `done` until it is true or `limit` has passed; gives its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s);

int OpenDescriptorCount();
// The threads of the framework (TThread) that this process runs now.
int ThreadCount();

// While it lives, no new thread of this process can be created: every new thread asks for a
// stack larger than any address space, so thread creation fails as it does when the process
// has reached its limit. Only for a test that runs no other thread meanwhile.
class ThreadsCannotStart {
 public:
  ThreadsCannotStart();
  ~ThreadsCannotStart();
  ThreadsCannotStart(const ThreadsCannotStart&) = delete;
  ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

 private:
  std::size_t FStackSize = 0;
};

}  // namespace skylark::test
