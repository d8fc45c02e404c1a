#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tavro::base {
namespace {

unsigned ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  test::TempDir dir;
  const std::string p = JoinPath(dir.path(), "a/b/state.json");
  ASSERT_FALSE(MakeDirs(DirName(p)));
  EXPECT_EQ(ModeOf(DirName(p)), 0700u);
  ASSERT_FALSE(WriteFileAtomic(p, "first"));
  ASSERT_FALSE(WriteFileAtomic(p, "second"));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(ModeOf(p), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(test::ListDir(DirName(p)), std::vector<std::string>{"state.json"});
}

TEST(Files, ReadingMissingAndBOMFiles) {
  test::TempDir dir;
  auto missing = ReadFile(JoinPath(dir.path(), "none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  const std::string p = JoinPath(dir.path(), "bom.txt");
  ASSERT_FALSE(WriteFileInPlace(p, "\xEF\xBB\xBFhello"));
  EXPECT_EQ(*ReadFileSkippingBOM(p), "hello");
  EXPECT_FALSE(ReadFile(p, 3));
  EXPECT_FALSE(RemoveFile(p));
  EXPECT_FALSE(RemoveFile(p)) << "removing a missing file is fine";
}

}  // namespace
}  // namespace tavro::base
