#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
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

bool LockPortByte(int fd, std::int32_t port) {
  struct flock byte {};
  byte.l_type = F_WRLCK;
  byte.l_whence = SEEK_SET;
  byte.l_start = port;
  byte.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &byte) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;  // another descriptor's claim
  throw std::runtime_error(std::string("cannot lock a byte of ") + kPortClaims + ": " +
                           std::strerror(errno));
}

namespace {

// A claim is an open-file-description lock on the port's byte of kPortClaims: the kernel
// drops it when the process ends, however it ends, and refuses it while another process holds
// that byte, so two test processes never claim one port. Locks through the one descriptor of
// this process never refuse each other: what it handed out is kept in FGiven.
class PortClaims {
 public:
  PortClaims() {
    FFd = ::open(kPortClaims, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (FFd < 0) {
      FError = std::string("cannot open ") + kPortClaims + ": " + std::strerror(errno);
      return;
    }
    // Whoever made the file, every user's test run must be able to lock it; the owner's
    // chmod is the one that counts, and another user's fails harmlessly.
    (void)::fchmod(FFd, 0666);
  }
  PortClaims(const PortClaims&) = delete;
  PortClaims& operator=(const PortClaims&) = delete;

  std::int32_t Claim(std::int32_t from) {
    std::lock_guard<std::mutex> hold(FMutex);
    if (FFd < 0) throw std::runtime_error(FError);
    const std::int32_t offset =
        ((from - kFirstTestPort) % kTestPortCount + kTestPortCount) % kTestPortCount;
    for (std::int32_t i = 0; i < kTestPortCount; ++i) {
      const std::int32_t port = kFirstTestPort + (offset + i) % kTestPortCount;
      if (FGiven.count(port) != 0 || !Lock(port)) continue;
      // Ours from here on, even when a socket of a program outside the tests holds it now:
      // never tried again.
      FGiven.insert(port);
      if (NoSocketHolds(port)) return port;
    }
    throw std::runtime_error("every test port (" + std::to_string(kFirstTestPort) + ".." +
                             std::to_string(kFirstTestPort + kTestPortCount - 1) +
                             ") is claimed or held");
  }

 private:
  bool Lock(std::int32_t port) { return LockPortByte(FFd, port); }

  // A bind to the wildcard address without SO_REUSEADDR fails while any socket of this
  // network namespace holds the port, on any address and whatever its options.
  static bool NoSocketHolds(std::int32_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
  }

  int FFd = -1;
  std::string FError;
  std::mutex FMutex;
  std::set<std::int32_t> FGiven;
};

PortClaims& Claims() {
  static PortClaims claims;
  return claims;
}

// Opened at start-up: a test that counts descriptors around its first endpoint must not see
// the claims' descriptor appear.
[[maybe_unused]] const PortClaims& kOpenedAtStartUp = Claims();

}  // namespace

std::int32_t ClaimPort(std::int32_t from) {
  return Claims().Claim(from);
}

Endpoint FreshEndpoint() {
  // From a place of its own in the range, so that a process seldom passes over the claims of
  // those that ran before it.
  static const std::int32_t start = static_cast<std::int32_t>(
      kFirstTestPort + std::random_device{}() % static_cast<unsigned>(kTestPortCount));
  Endpoint e;
  e.Port = ClaimPort(start);
  // Ports are below 32768: the group's third byte stays below 128, and no two ports share one.
  e.Group = "239.77." + std::to_string(e.Port >> 8) + "." + std::to_string(e.Port & 0xFF);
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
