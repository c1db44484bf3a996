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

// A group and a port that no other test process uses at the same time.
struct Endpoint {
  std::string Group;
  std::int32_t Port;
};
Endpoint FreshEndpoint();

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
