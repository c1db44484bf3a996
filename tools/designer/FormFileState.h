// What a form file is on disk, as far as a change to it shows: whether it is there, which file
// it is, its size, its time and a hash of its bytes. The design page's server keeps the state
// of the file as it read or wrote it, and tells a change that it has not shown.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace designer {

struct FormFileState {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  timespec Modified{};
  std::uint64_t Hash = 0;  // of the bytes; 0 until read (Stat)

  // The state at `path`: stat only (Stat), or with the hash of the bytes too (Read). A file
  // that cannot be read, or is no regular file, is there with hash 0.
  static FormFileState Stat(const std::string& path);
  static FormFileState Read(const std::string& path);

  // Whether the file is, by stat alone, the one of `other`, untouched.
  bool SameStat(const FormFileState& other) const;
  // Whether it holds what `other` held: both absent, or both there with equal bytes.
  bool SameText(const FormFileState& other) const;
};

}  // namespace designer
