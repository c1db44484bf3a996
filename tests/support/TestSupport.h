// What the tests share: a fresh group and port per test, waits with deadlines, and counts of
// this process's descriptors and threads.
#pragma once

#include <chrono>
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

}  // namespace skylark::test
