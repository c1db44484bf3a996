// A save keeps the file what it was (mode, owner, symbolic and hard links), refuses a
// read-only file, and leaves the old text whole and nothing else behind when it fails.
#include <skylark/forms/FormFile.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <set>

#include <skylark/core/Exception.h>
#include "tests/framework/FormProbe.h"

namespace skylark {
namespace {

namespace fs = std::filesystem;
using test::TFormProbe;
using test::TProbeModule;
using testing::HasSubstr;

const String kOld = "object Old: TDataModule\nend\n";

class FormSave : public testing::Test {
 protected:
  void SetUp() override {
    test::RegisterProbeClasses();
    Dir = fs::path(testing::TempDir()) / ("form_save_" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    FOldMask = ::umask(022);
    Form.SetName("New");
    (new TFormProbe(&Form))->SetCount(7);
  }
  void TearDown() override {
    ::umask(FOldMask);
    fs::remove_all(Dir);
  }

  std::string File(const char* name, const String& text = kOld) const {
    const std::string path = (Dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static String Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return String(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  // The names in the folder: what a save may have left there.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir)) names.insert(e.path().filename().string());
    return names;
  }
  String Message(const std::string& path) {
    try {
      SaveFormFile(Form, path);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "saved";
  }

  fs::path Dir;
  TProbeModule Form;

 private:
  mode_t FOldMask = 0;
};

TEST_F(FormSave, TheModeOfAFileIsKeptAndANewFileTakesTheUmasks) {
  // 0600 is also the mode of the file that the new text is written to before it replaces the
  // old one; the others show that the old file's mode is given to it.
  for (mode_t mode : {0600, 0640, 0664, 0755}) {
    SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << mode);
    const std::string kept = File("kept.sfm");
    ASSERT_EQ(::chmod(kept.c_str(), mode), 0);
    SaveFormFile(Form, kept);
    EXPECT_EQ(Text(kept), WriteForm(Form));
    EXPECT_EQ(Stat(kept).st_mode & 07777, mode);
  }
  const std::string fresh = (Dir / "fresh.sfm").string();
  SaveFormFile(Form, fresh);
  EXPECT_EQ(Stat(fresh).st_mode & 07777, 0644u);
}

TEST_F(FormSave, ASymbolicLinkIsWrittenThroughToItsTarget) {
  fs::create_directories(Dir / "real");
  const std::string target = File("real/main.sfm");
  fs::create_symlink("real/main.sfm", Dir / "link.sfm");
  fs::create_symlink("link.sfm", Dir / "link2.sfm");  // a link to a link
  fs::create_symlink("real/missing.sfm", Dir / "dangling.sfm");
  SaveFormFile(Form, (Dir / "link2.sfm").string());
  EXPECT_TRUE(fs::is_symlink(Dir / "link.sfm"));
  EXPECT_TRUE(fs::is_symlink(Dir / "link2.sfm"));
  EXPECT_EQ(Text(target), WriteForm(Form));
  SaveFormFile(Form, (Dir / "dangling.sfm").string());
  EXPECT_TRUE(fs::is_symlink(Dir / "dangling.sfm"));
  EXPECT_EQ(Text((Dir / "real/missing.sfm").string()), WriteForm(Form));
}

TEST_F(FormSave, HardLinksAreKept) {
  const std::string one = File("one.sfm");
  const std::string two = (Dir / "two.sfm").string();
  ASSERT_EQ(::link(one.c_str(), two.c_str()), 0);
  SaveFormFile(Form, one);
  EXPECT_EQ(Stat(one).st_ino, Stat(two).st_ino);
  EXPECT_EQ(Stat(one).st_nlink, 2u);
  EXPECT_EQ(Text(two), WriteForm(Form));
  // Shorter than before: the rest of the old text is cut off.
  TProbeModule empty;
  SaveFormFile(empty, two);
  EXPECT_EQ(Text(one), WriteForm(empty));
}

TEST_F(FormSave, TheOwnerIsKeptWhereTheProcessMaySetIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const std::string theirs = File("theirs.sfm");
  ASSERT_EQ(::chown(theirs.c_str(), 12345, 12346), 0);
  SaveFormFile(Form, theirs);
  EXPECT_EQ(Stat(theirs).st_uid, 12345u);
  EXPECT_EQ(Stat(theirs).st_gid, 12346u);
  EXPECT_EQ(Text(theirs), WriteForm(Form));
}

TEST_F(FormSave, AReadOnlyFileIsRefusedAndKept) {
  const std::string locked = File("locked.sfm");
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  EXPECT_EQ(Message(locked), "Cannot write form file '" + locked + "': the file is read-only");
  EXPECT_EQ(Text(locked), kOld);
  EXPECT_EQ(Names(), std::set<std::string>{"locked.sfm"});
}

// A rename that fails (a folder where the file would go) removes the new text's file again.
TEST_F(FormSave, ASaveOntoAFolderFailsAndLeavesNothingBehind) {
  fs::create_directories(Dir / "folder.sfm");
  EXPECT_EQ(Message((Dir / "folder.sfm").string()),
            "Cannot write form file '" + (Dir / "folder.sfm").string() + "': Is a directory");
  EXPECT_EQ(Names(), std::set<std::string>{"folder.sfm"});
  EXPECT_TRUE(fs::is_empty(Dir / "folder.sfm"));
}

// Under a file size limit below the new text, each way of saving (beside the old file, or in
// place for a file with hard links) is refused before the old file or the folder is touched,
// and without the signal that a write past the limit raises.
TEST_F(FormSave, ASaveOverTheFileSizeLimitKeepsTheOldFileWhole) {
  const String old = String(200, '#') + "\n";  // longer than the limit, as a file may be
  const std::string single = File("single.sfm", old);
  const std::string linked = File("linked.sfm", old);
  ASSERT_EQ(::link(linked.c_str(), (Dir / "other.sfm").c_str()), 0);
  (new TFormProbe(&Form))->SetCaption(String(300, 'c'));
  const auto save = [&](const std::string& path) {
    rlimit limit{100, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    try {
      SaveFormFile(Form, path);
    } catch (const Exception& e) {
      limit.rlim_cur = RLIM_INFINITY;  // the message goes to a file too
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      std::fputs(e.Message().c_str(), stderr);
      _exit(1);
    }
    _exit(0);
  };
  for (const std::string& path : {single, linked}) {
    EXPECT_EXIT(save(path), testing::ExitedWithCode(1),
                "File too large \\(this process may write files of at most 100 bytes\\)")
        << path;
    EXPECT_EQ(Text(path), old) << path;
  }
  EXPECT_EQ(Stat(linked).st_nlink, 2u);
  EXPECT_EQ(Names(), (std::set<std::string>{"linked.sfm", "other.sfm", "single.sfm"}));
}

TEST_F(FormSave, WhatIsNoRegularFileIsRefused) {
  const std::string fifo = (Dir / "fifo.sfm").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(Message(fifo), "Cannot write form file '" + fifo + "': it is not a regular file");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace skylark
