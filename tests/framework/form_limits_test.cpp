// The writer and the reader hold one limit on a form's size and one on its nesting: whatever
// is written reads back, and a form that would not read is neither written nor saved.
#include <skylark/forms/FormFile.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <skylark/core/Exception.h>
#include "tests/framework/FormProbe.h"

namespace skylark {
namespace {

using test::TFormProbe;
using test::TProbeModule;

// A form of one component whose caption of `length` bytes `fill` makes up most of its text.
std::unique_ptr<TProbeModule> FormOf(std::size_t length, char fill) {
  auto root = std::make_unique<TProbeModule>();
  root->SetName("M");
  (new TFormProbe(root.get()))->SetCaption(String(length, fill));
  return root;
}

String Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return String(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FormLimits, ATextOfTheLimitIsWrittenAndReadAndOneByteMoreIsNeitherWrittenNorSaved) {
  test::RegisterProbeClasses();
  const std::size_t frame = WriteForm(*FormOf(1, 'x')).size() - 1;
  const String atLimit = WriteForm(*FormOf(kMaxFormBytes - frame, 'x'));
  ASSERT_EQ(atLimit.size(), kMaxFormBytes);
  TProbeModule back;
  ReadForm(atLimit, back);
  EXPECT_EQ(WriteForm(back), atLimit);

  try {
    WriteForm(*FormOf(kMaxFormBytes - frame + 1, 'x'));
    FAIL() << "wrote a text the reader refuses";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot write the form of M: its text of " +
                               std::to_string(kMaxFormBytes + 1) + " bytes is over the limit of " +
                               std::to_string(kMaxFormBytes) + " bytes that forms are read with");
  }
}

// The root is level 1: a chain of kMaxFormDepth levels is written and reads back whole, and
// one level more is not written.
TEST(FormLimits, AFormNestedAsDeepAsTheReaderReadsIsWrittenAndOneLevelMoreIsNot) {
  test::RegisterProbeClasses();
  TProbeModule root;
  root.SetName("M");
  TComponent* deepest = &root;
  for (int level = 2; level <= kMaxFormDepth; ++level) deepest = new TFormProbe(deepest);
  const String atLimit = WriteForm(root);
  TProbeModule back;
  ReadForm(atLimit, back);
  EXPECT_EQ(WriteForm(back), atLimit);

  auto* deeper = new TFormProbe(deepest);
  deeper->SetName("Deeper");
  try {
    WriteForm(root);
    FAIL() << "wrote a form that the reader refuses";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot write the form of M: Deeper is nested deeper than 32 levels");
  }
  EXPECT_THROW(WriteFormObject(*deeper, root), Exception);
}

TEST(FormLimits, ASaveThatTheReaderWouldRefuseIsRefusedAndTheOldFileKept) {
  test::RegisterProbeClasses();
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(testing::TempDir()) / ("form_limits_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "main.sfm").string();
  SaveFormFile(*FormOf(10, 'x'), path);
  const String before = Text(path);
  // A readable form written back grows: each of these bytes takes four characters (#255).
  const auto grown = FormOf(kMaxFormBytes / 2, '\xff');
  EXPECT_THROW(SaveFormFile(*grown, path), Exception);
  EXPECT_EQ(Text(path), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "a file was left behind";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace skylark
