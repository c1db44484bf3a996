// A save cut short at every step: a child process saves and is killed right after its Nth call
// that opens, writes, syncs, sizes, renames, removes or closes a file, for N = 1, 2, ... until a
// save ends by itself. After each kill the form reads as the old text or the new one, and the
// next save leaves nothing behind of the one that was cut.
#include <skylark/forms/FormFile.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/framework/FormProbe.h"

namespace {

// While armed (in the child only), each call below counts, and the process is killed once the
// call that reaches the count has returned.
bool gArmed = false;
int gCalls = 0;
int gStopAfter = 0;

long Counted(long result) {
  const int error = errno;
  if (gArmed && ++gCalls == gStopAfter) ::syscall(SYS_kill, ::getpid(), SIGKILL);
  errno = error;
  return result;
}

}  // namespace

// The seam: these take the place of libc's for the whole program, the framework's library
// included, and go to the system directly.
extern "C" {
int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return static_cast<int>(Counted(::syscall(SYS_openat, AT_FDCWD, path, flags, mode)));
}
ssize_t pwrite(int fd, const void* bytes, size_t length, off_t at) {
  return Counted(::syscall(SYS_pwrite64, fd, bytes, length, at));
}
int fallocate(int fd, int mode, off_t at, off_t length) {
  return static_cast<int>(Counted(::syscall(SYS_fallocate, fd, mode, at, length)));
}
int ftruncate(int fd, off_t length) {
  return static_cast<int>(Counted(::syscall(SYS_ftruncate, fd, length)));
}
int fsync(int fd) {
  return static_cast<int>(Counted(::syscall(SYS_fsync, fd)));
}
int close(int fd) {
  return static_cast<int>(Counted(::syscall(SYS_close, fd)));
}
int rename(const char* from, const char* to) {
  return static_cast<int>(Counted(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to)));
}
int unlink(const char* path) {
  return static_cast<int>(Counted(::syscall(SYS_unlinkat, AT_FDCWD, path, 0)));
}
int fchmod(int fd, mode_t mode) {
  return static_cast<int>(Counted(::syscall(SYS_fchmod, fd, mode)));
}
int fchown(int fd, uid_t owner, gid_t group) {
  return static_cast<int>(Counted(::syscall(SYS_fchown, fd, owner, group)));
}
}

namespace skylark {
namespace {

namespace fs = std::filesystem;
using test::TFormProbe;
using test::TProbeModule;

// A form of `probes` components, each with a caption that makes its text long.
String FormText(int probes, char fill) {
  TProbeModule root;
  root.SetName("M");
  for (int i = 0; i < probes; ++i) {
    auto* probe = new TFormProbe(&root);
    probe->SetName("P" + std::to_string(i));
    probe->SetCaption(String(200, fill));
  }
  return WriteForm(root);
}

void Write(const fs::path& path, const String& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every file in `dir` but those named.
std::vector<std::string> Others(const fs::path& dir, const std::vector<std::string>& named) {
  std::vector<std::string> others;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(named.begin(), named.end(), name) == named.end()) others.push_back(name);
  }
  return others;
}

struct TCutSave {
  const char* What;
  bool Linked;  // a hard-linked form is saved in place; any other through a new file
  int OldProbes, NewProbes;
  friend void PrintTo(const TCutSave& c, std::ostream* os) { *os << c.What; }
};

class CutSave : public testing::TestWithParam<TCutSave> {};

TEST_P(CutSave, LeavesTheOldTextOrTheNewAndTheNextSaveCleansUp) {
  const TCutSave& c = GetParam();
  test::RegisterProbeClasses();
  const fs::path dir =
      fs::path(testing::TempDir()) / ("cut_save_" + std::to_string(::getpid()) + "_" + c.What);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path form = dir / "main.sfm", link = dir / "link.sfm";
  const String oldText = FormText(c.OldProbes, 'o'), newText = FormText(c.NewProbes, 'n');
  TProbeModule newForm;
  ReadForm(newText, newForm);

  int kills = 0;
  for (int stop = 1;; ++stop) {
    SCOPED_TRACE("killed after call " + std::to_string(stop));
    fs::remove(link);
    Write(form, oldText);
    if (c.Linked) fs::create_hard_link(form, link);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gStopAfter = stop;
      gArmed = true;
      try {
        SaveFormFile(newForm, form.string());
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the save failed";
      EXPECT_EQ(FormFileText(form.string()), newText);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ++kills;
    const String read = FormFileText(form.string());
    EXPECT_TRUE(read == oldText || read == newText) << "the form reads as neither text";
    if (c.Linked) {
      EXPECT_EQ(FormFileText(link.string()), read) << "the link was split";
    }

    // The next save, once the killed one's process is gone, leaves the form and its link alone.
    SaveFormFile(newForm, form.string());
    EXPECT_EQ(FormFileText(form.string()), newText);
    EXPECT_EQ(Others(dir, {"main.sfm", "link.sfm"}), std::vector<std::string>());
    if (c.Linked) {
      EXPECT_EQ(fs::hard_link_count(form), 2u);
    }
    ASSERT_LT(stop, 100) << "the save never ended";
  }
  EXPECT_GE(kills, 5) << "the seam stopped too few calls";
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Saves, CutSave,
                         testing::Values(TCutSave{"in_place_longer", true, 2, 5},
                                         TCutSave{"in_place_shorter", true, 5, 2},
                                         TCutSave{"new_file_longer", false, 2, 5},
                                         TCutSave{"new_file_shorter", false, 5, 2}),
                         [](const auto& info) { return std::string(info.param.What); });

// A form that a save of the last version cut short (the old text, then NUL bytes) reads as the
// old text, and its next save writes the new one whole.
TEST(CutSave, AFormFollowedByNulBytesReadsAsItsText) {
  test::RegisterProbeClasses();
  const fs::path dir = fs::path(testing::TempDir()) / ("nul_tail_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path form = dir / "main.sfm";
  const String text = FormText(1, 'o');
  Write(form, text + String(3000, '\0'));
  EXPECT_EQ(FormFileText(form.string()), text);
  TProbeModule root;
  ReadFormFile(form.string(), root);
  fs::create_hard_link(form, dir / "link.sfm");
  SaveFormFile(root, form.string());
  std::ifstream in(form, std::ios::binary);
  EXPECT_EQ(String(std::istreambuf_iterator<char>(in), {}), text);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace skylark
