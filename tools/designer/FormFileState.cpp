/*
 * Takes snapshots of a file that can be compared later to tell whether it has changed. Stat fills
 * one from the metadata alone, while Read also hashes the bytes of a regular file. SameStat
 * ignores the hash, so it can compare snapshots of either kind; SameText relies on it, so both
 * sides should come from Read.
 */
#include "tools/designer/FormFileState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace designer {
namespace {

// FNV-1a of the bytes: a change that keeps size and time still shows.
std::uint64_t HashOf(int fd) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return hash;
    for (ssize_t i = 0; i < n; ++i) {
      // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
      // would flip the upper 56 bits of the hash too.
      hash ^= static_cast<unsigned char>(buffer[i]);
      hash *= 0x100000001b3u;
    }
  }
}

FormFileState FromStat(const struct stat& st) {
  FormFileState state;
  state.Exists = true;
  state.Device = st.st_dev;
  state.Inode = st.st_ino;
  state.Size = st.st_size;
  state.Modified = st.st_mtim;
  return state;
}

}  // namespace

FormFileState FormFileState::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FromStat(st);
}

FormFileState FormFileState::Read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Stat(path);
  struct stat st {};
  FormFileState state;
  // Asks the open descriptor, not the path, so metadata and hash describe one file even if the
  // path is given another meanwhile.
  if (::fstat(fd, &st) == 0) {
    state = FromStat(st);
    if (S_ISREG(st.st_mode)) state.Hash = HashOf(fd);
  }
  ::close(fd);
  return state;
}

bool FormFileState::SameStat(const FormFileState& other) const {
  return Exists == other.Exists && Device == other.Device && Inode == other.Inode &&
         Size == other.Size && Modified.tv_sec == other.Modified.tv_sec &&
         Modified.tv_nsec == other.Modified.tv_nsec;
}

bool FormFileState::SameText(const FormFileState& other) const {
  if (Exists != other.Exists) return false;
  return !Exists || (Size == other.Size && Hash == other.Hash);
}

}  // namespace designer
