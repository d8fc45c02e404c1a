/*
 * Runs the file helpers against real files in temporary folders and checks contents, permission
 * bits, size limits and refusals. Calls that write or remove return an error, which is false on
 * success, while reads return a result, which is true on success. So ASSERT_FALSE around a write
 * means it worked, but around a read it means the read failed. The later tests put FIFOs, links,
 * folders and leftover temporary files where a state file belongs.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tavro::base {
namespace {

unsigned ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions. If stat fails, the zeroed struct
  // makes this 0, which matches none of the expected modes.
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
  // The file holds eight bytes: a three-byte UTF-8 byte-order mark and five letters. That is why
  // the read limited to 3 bytes further down fails.
  ASSERT_FALSE(WriteFileInPlace(p, "\xEF\xBB\xBFhello"));
  EXPECT_EQ(*ReadFileSkippingBOM(p), "hello");
  EXPECT_FALSE(ReadFile(p, 3));
  EXPECT_FALSE(RemoveFile(p));
  EXPECT_FALSE(RemoveFile(p)) << "removing a missing file is fine";
}

}  // namespace
}  // namespace tavro::base

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

namespace tavro::base {
namespace {

// What may stand where a state file belongs. Opening a FIFO for reading would
// wait for a writer for ever, /dev/zero never ends: each is refused at once.
struct Impostor {
  const char* name;
  // Returns void because the fatal gtest assertions used in the makers work only in functions
  // without a return value.
  std::function<void(const std::string&)> make;
};

std::vector<Impostor> impostors() {
  return {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"link to a regular file",
       [](const std::string& p) {
         // The target is an ordinary readable file, so a refusal here can only come from the link
         // itself.
         ASSERT_FALSE(WriteFileInPlace(p + ".real", "{}"));
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       }},
  };
}

TEST(Files, NonRegularFilesAreRefusedWithoutWaiting) {
  for (const auto& imp : impostors()) {
    SCOPED_TRACE(imp.name);
    test::TempDir dir;
    const std::string p = dir.File("state.json");
    imp.make(p);
    auto r = ReadFile(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNotRegularFile)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "open " + p + ": not a regular file");
    EXPECT_TRUE(Is(WriteFileInPlace(p, "x"), ErrNotRegularFile));
    EXPECT_TRUE(Is(AppendFile(p, "x"), ErrNotRegularFile));
  }
}

TEST(Files, ReadIsBounded) {
  test::TempDir dir;
  ASSERT_FALSE(WriteFileInPlace(dir.File("f"), std::string(100, 'x')));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  EXPECT_TRUE(ReadFile(dir.File("f"), 100));
  auto r = ReadFile(dir.File("f"), 99);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("file larger than 99 bytes"), std::string::npos);
}

void makeOld(const std::string& p) {
  // The first entry is the access time, left alone by UTIME_OMIT. The second is the modification
  // time, set back by twice the stale age so that the file is clearly past the limit.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * kStaleTempAge.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Files, StaleTemporaryFilesGoLiveWritersStay) {
  test::TempDir dir;
  const std::string p = dir.File("session.json");
  ASSERT_FALSE(WriteFileAtomic(p, "{}"));
  // Ageing has to come after the write, because writing sets the modification time to now.
  auto leave = [&](const std::string& name, bool old) {
    ASSERT_FALSE(WriteFileInPlace(dir.File(name), "partial"));
    if (old) makeOld(dir.File(name));
  };
  leave(".session.json.tmp-crashed0001", true);
  leave(".session.json.tmp-crashed0002", true);
  leave(".session.json.tmp-justmade01", false);  // between a writer's create and its lock
  leave(".session.json.tmp-lockedold1", true);   // a slow writer still at work
  leave(".token.bin.tmp-otherstore1", true);     // another store's
  leave("session.json.bak", true);
  // A flock lock belongs to this opening of the file, so another opening conflicts with it even
  // within the same process. Read-only access is enough to take it.
  UniqueFd writer(::open(dir.File(".session.json.tmp-lockedold1").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  // Just the two crashed files qualify: they carry this file's temporary prefix, are old and have
  // no lock on them.
  EXPECT_EQ(RemoveStaleTempFiles(p), 2u);
  EXPECT_EQ(test::ListDir(dir.path()),
            (std::vector<std::string>{".session.json.tmp-justmade01", ".session.json.tmp-lockedold1",
                                      ".token.bin.tmp-otherstore1", "session.json", "session.json.bak"}));
  EXPECT_EQ(*ReadFile(p), "{}");
  // Once its writer is gone, the locked one is a leftover too.
  ASSERT_EQ(writer.Close(), 0);
  // Closing the descriptor released the lock, and the file was already old. The recent one still
  // stays, so the count is 1.
  EXPECT_EQ(RemoveStaleTempFiles(p), 1u);
}

}  // namespace
}  // namespace tavro::base
