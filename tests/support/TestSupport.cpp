#include "tests/support/TestSupport.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace skylark::test {
namespace {

int CountEntries(const char* folder) {
  DIR* d = ::opendir(folder);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace

Endpoint FreshEndpoint() {
  // CTest runs each test in a process of its own: the process id keeps them apart, the
  // counter keeps one process's endpoints apart.
  static std::atomic<unsigned> counter{0};
  unsigned n = static_cast<unsigned>(::getpid()) * 16 + counter++;
  Endpoint e;
  e.Group = "239.77." + std::to_string((n >> 8) % 256) + "." + std::to_string(n % 256);
  // Below Linux's ephemeral range (32768 and up), where unbound senders get their ports:
  // those hold them without SO_REUSEADDR, and a test that met one could not bind.
  e.Port = static_cast<std::int32_t>(10000 + n % 16000);
  return e;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int OpenDescriptorCount() {
  return CountEntries("/proc/self/fd") - 1;
}  // less opendir's own
int ThreadCount() {
  // Only the framework's threads count: sanitizers start helper threads when they please.
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name.rfind("skylark", 0) == 0;
  }
  ::closedir(d);
  return n;
}

ThreadsCannotStart::ThreadsCannotStart() {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return;
  ::pthread_attr_getstacksize(&attr, &FStackSize);
  // Half the 64-bit space: the stack's mapping cannot be made, so pthread_create says EAGAIN.
  ::pthread_attr_setstacksize(&attr, std::size_t{1} << 62);
  ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
}

ThreadsCannotStart::~ThreadsCannotStart() {
  if (FStackSize == 0) return;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return;
  ::pthread_attr_setstacksize(&attr, FStackSize);
  ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
}

}  // namespace skylark::test
