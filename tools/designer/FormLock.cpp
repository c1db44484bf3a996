/*
 * Holds an exclusive flock on the file at a path for as long as the object lives. The constructor
 * opens the file, polls for the lock until a deadline, then checks that the path still names the
 * file it locked, and starts over if not. When there is nothing to lock, FFd stays -1 and the
 * destructor has nothing to release.
 */
#include "tools/designer/FormLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <skylark/core/TypeInfo.h>
#include "tools/designer/DesignSession.h"

namespace designer {
namespace {

// 10000 ms reads "10 s", but 1500 ms stays "1500 ms", so no fraction is lost.
std::string Seconds(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

FormLock::FormLock(const std::string& path, std::chrono::milliseconds wait) {
  // Set once, outside the loop, so that starting over on a replaced file does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string shown = skylark::ShownText(path, skylark::kPathQuoteLength);
  for (;;) {
    // O_NONBLOCK: a FIFO in its place is not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return;
      throw DesignError("Cannot lock the form file " + shown + ": " + std::strerror(errno));
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return;
    }
    bool locked = false;
    int error = 0;
    for (;;) {
      // flock has no timeout of its own, hence the non-blocking attempts with a short sleep
      // between them.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        error = errno;
        break;
      }
      // Tested after an attempt, so even a wait of 0 tries once.
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!locked) {
      ::close(fd);
      if (error != 0)
        throw DesignError("Cannot lock the form file " + shown + ": " + std::strerror(error));
      throw DesignError("Another program has been editing " + shown + " for " + Seconds(wait) +
                        " (it holds the form's lock: a designer command, or designer serve "
                        "saving it); nothing was changed: try again once it is done");
    }
    // The lock is the file's that the path names now, not one that a save has replaced.
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      FFd = fd;
      return;
    }
    ::close(fd);
  }
}

FormLock::~FormLock() {
  if (FFd >= 0) ::close(FFd);  // the lock goes with the descriptor
}

}  // namespace designer
