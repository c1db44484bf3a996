// WriteFormFileText: a new text into a form file, the old one kept whole until the new one is.
#include "framework/forms/FormFileSave.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

#include <skylark/core/Exception.h>
#include <skylark/core/TypeInfo.h>
#include "framework/core/RegularFile.h"
#include "framework/forms/FormJournal.h"

namespace skylark {
namespace {

class TFormFileSave {
 public:
  TFormFileSave(const std::string& path, const String& text) : FPath(path), FText(text) {}

  void Run() {
    const std::string target = Target();
    RemoveLeftovers(target);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) Fail(errno);
      Replace(target, nullptr);
      return;
    }
    // A directory is left to the rename, which refuses it.
    if (!S_ISREG(st.st_mode)) {
      if (!S_ISDIR(st.st_mode)) Fail("it is not a regular file");
      Replace(target, nullptr);
      return;
    }
    // Permission bits say what the user wants even where the process could write past them.
    if ((st.st_mode & 0222) == 0) Fail("the file is read-only");
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) Fail(errno);
    // A new file in its place would split its hard links, or belong to this user.
    const bool linked = st.st_nlink > 1;
    const bool ownerKept = ::geteuid() == 0 || st.st_uid == ::geteuid();
    if (linked || !ownerKept || !Replace(target, &st)) WriteInPlace(target);
  }

 private:
  [[noreturn]] void Fail(const String& reason) const {
    throw Exception("Cannot write form file " + FormQuoteShort(FPath, kPathQuoteLength) + ": " +
                    reason);
  }
  [[noreturn]] void Fail(int error) const {
    String reason = std::strerror(error);
    rlimit limit{};
    if (error == EFBIG && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      reason +=
          " (this process may write files of at most " + std::to_string(limit.rlim_cur) + " bytes)";
    Fail(reason);
  }

  // The file that `FPath` names once every symbolic link on the way is followed; it need not
  // exist yet (a new file, or the missing target of a link).
  std::string Target() const {
    std::string target = FPath;
    for (int hops = 0;; ++hops) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return target;
        Fail(errno);
      }
      if (!S_ISLNK(st.st_mode)) return target;
      if (hops == 40) Fail(ELOOP);
      std::string link(PATH_MAX, '\0');
      const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
      if (n < 0) Fail(errno);
      if (static_cast<std::size_t>(n) == link.size()) Fail(ENAMETOOLONG);
      link.resize(static_cast<std::size_t>(n));
      const std::size_t slash = target.rfind('/');
      target = link.front() == '/' || slash == std::string::npos
                   ? link
                   : target.substr(0, slash + 1) + link;
    }
  }

  // Whether the process may write a file of `size` bytes. Asked before anything is written:
  // past the limit a write would end the process (SIGXFSZ).
  static bool Fits(std::size_t size) {
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           size <= limit.rlim_cur;
  }

  static int WriteAll(int fd, std::string_view text, off_t at = 0) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n =
          ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EINTR)
        return errno;
      else if (n == 0)
        return EIO;
    }
    return 0;
  }

  static int ReadAll(int fd, String& text) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Makes the file `size` bytes long with the room taken on the disk, so that the writes that
  // follow cannot run out of it.
  static int Extend(int fd, off_t from, off_t size) {
    if (::fallocate(fd, 0, from, size - from) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    return ::ftruncate(fd, size) == 0 ? 0 : errno;
  }

  // The files that Replace names `target`.tmpPID_N and that a save killed before its rename
  // left behind: removed by the next save once the process that made them is gone, so that
  // they do not pile up beside the form. A folder that cannot be read or written keeps them.
  static void RemoveLeftovers(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
    const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with(prefix)) continue;
      const char* digits = name.data() + prefix.size();
      const char* end = name.data() + name.size();
      pid_t pid = 0;
      unsigned long number = 0;
      auto [afterPid, pidError] = std::from_chars(digits, end, pid);
      if (pidError != std::errc() || afterPid == digits || afterPid == end || *afterPid != '_' ||
          pid <= 0 || pid == ::getpid())
        continue;
      auto [afterNumber, numberError] = std::from_chars(afterPid + 1, end, number);
      if (numberError != std::errc() || afterNumber == afterPid + 1 || afterNumber != end) continue;
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to tell
      const std::string path = folder + std::string(name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
    ::closedir(dir);
  }

  static void SyncFolderOf(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the rename stands; only its durability is not forced
    ::fsync(fd);
    ::close(fd);
  }

  // The new text into a file beside `target`, renamed over it once whole; `old` is the file
  // there, whose mode and owner the new one takes. False, with nothing left behind, when the
  // folder takes no new file but the old one may be written in place.
  bool Replace(const std::string& target, const struct stat* old) {
    if (!Fits(FText.size())) Fail(EFBIG);
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    // O_EXCL: never through a file already there. Private until it has the old file's mode.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      temp = target + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      if (errno == EACCES && old != nullptr) return false;
      Fail(errno);
    }
    int error = WriteAll(fd, FText);
    if (error == 0 && old != nullptr) {
      // The owner where the process may give it, else at least the group; the mode after,
      // since a change of owner clears set-id bits.
      if (::fchown(fd, old->st_uid, old->st_gid) != 0 && ::fchown(fd, -1, old->st_gid) != 0) {
      }
      if (::fchmod(fd, old->st_mode & 07777) != 0) error = errno;
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
      ::unlink(temp.c_str());
      Fail(error);
    }
    SyncFolderOf(target);
    return true;
  }

  // `text` over the start of the file, synced, and the file cut back to it.
  static int Settle(int fd, const String& text) {
    int error = WriteAll(fd, text);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    return error;
  }

  // The new text over the old one in the same file, which keeps its links, owner and mode.
  // The file first grows to hold the new text whole beyond the old one, with a journal's
  // trailer (FormJournal.h): the step that can run out of room or pass a limit, so that no old
  // byte is overwritten before the rest is sure to fit. The new text goes there and is synced
  // before any old byte is overwritten, then over the old text, and the file is cut back to
  // it: a save cut short at any moment leaves a file that reads as the old text or the new
  // one, and a failure puts the old text back.
  void WriteInPlace(const std::string& target) {
    String why;
    const int fd = OpenRegularFile(target, O_RDWR, why);
    if (fd < 0) Fail(why);
    auto fail = [&](int error) {
      ::close(fd);
      Fail(error);
    };
    String old;
    if (int error = ReadAll(fd, old); error != 0) fail(error);
    // A save cut short before is finished first, under the cover of its own journal.
    if (std::optional<String> journal = WholeJournal(old)) {
      old = std::move(*journal);
      if (int error = Settle(fd, old); error != 0) fail(error);
    }
    // A NUL byte at least between the old text and the journal: until the journal is whole,
    // what lies before it is the text.
    const std::uint64_t at = std::max(old.size(), FText.size()) + 1;
    const String journal = FText + JournalTrailer(at, FText);
    const std::uint64_t end = at + journal.size();
    if (!Fits(end)) fail(EFBIG);
    int error = Extend(fd, static_cast<off_t>(old.size()), static_cast<off_t>(end));
    if (error == 0) error = WriteAll(fd, journal, static_cast<off_t>(at));
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error != 0) {
      // Nothing old is overwritten yet: the file ends where it did.
      if (::ftruncate(fd, static_cast<off_t>(old.size())) != 0) {
      }
      fail(error);
    }
    error = Settle(fd, FText);
    // The old text back over what went in of the new one, the journal cut off with the rest.
    if (error != 0 && Settle(fd, old) != 0) {
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) Fail(error);
  }

  const std::string& FPath;
  const String& FText;
};

}  // namespace

void WriteFormFileText(const std::string& path, const String& text) {
  TFormFileSave(path, text).Run();
}

}  // namespace skylark
