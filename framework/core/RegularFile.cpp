#include "framework/core/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skylark {
namespace {

String NotRegular(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a directory";
  return "it is " + FileKindText(mode) + ", not a regular file";
}

}  // namespace

String FileKindText(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a file of an unknown type";
}

int OpenRegularFile(const String& path, int flags, String& why) {
  why.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = NotRegular(st.st_mode);
    return -1;
  }
  // O_NONBLOCK: should a FIFO or a device have taken the name since, the open returns at once.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(opened.st_mode))
    why = NotRegular(opened.st_mode);
  if (!why.empty()) {
    ::close(fd);
    return -1;
  }
  // Without effect on a regular file; taken off so that the descriptor is an ordinary one.
  const int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

}  // namespace skylark
