/*
 * Checks the life of a crash record: Begin writes a run marker and a crash log, Stop removes them,
 * and a process that dies in between leaves them behind. Consume later reports such dead runs and
 * writes a claim for each, so that a second pass stays silent. Real child processes are forked and
 * killed for the crash and liveness cases; hand-written markers cover malformed input, tail
 * reading and pruning.
 */
#include "servicecrash/servicecrash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "test_support/temp_dir.h"

namespace tavro::servicecrash {
namespace {

// Process ids above any pid_max: kill(2) reports them as gone.
constexpr int kDeadPid = 2000000000;

// A missing file and an empty one both give "", so existence has to be checked separately where it
// matters.
std::string fileText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "";
}

// The pid and start time go into the file name, while a given body replaces the JSON whole, so
// name and content can be made to disagree.
void writeMarker(const std::string& folder, int64_t startNs, int pid, const std::string& crash = "",
                 const std::string& body = "") {
  std::string stem = base::JoinPath(folder, std::to_string(startNs) + "-" + std::to_string(pid));
  std::string json = body.empty() ? R"({"pid":)" + std::to_string(pid) + R"(,"started":"2026-01-01T00:00:00Z"})" : body;
  ASSERT_FALSE(base::WriteFileInPlace(stem + ".run.json", json));
  ASSERT_FALSE(base::WriteFileInPlace(stem + ".crash.log", crash));
}

size_t countSuffix(const std::string& folder, const std::string& suffix) {
  size_t n = 0;
  for (const auto& name : test::ListDir(folder)) n += base::HasSuffix(name, suffix) ? 1 : 0;
  return n;
}

enum class Death { kSegfault, kUncaughtException };

// A child that begins a run in folder and then dies as a crashing daemon
// would: of a real segmentation fault, or of an exception nobody catches.
pid_t crashingChild(const std::string& folder, Death death) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Runs in the child, so the marker carries the pid of the process that is about to die.
    auto run = Begin(folder);
    // _exit skips the exit handlers and buffered output inherited from the test process. The codes
    // tell the failures apart: 3 for Begin, 5 for mmap, 4 for surviving the crash.
    if (!run) ::_exit(3);
    if (death == Death::kUncaughtException) {
      // Thrown on a separate thread because GoogleTest may catch an exception that leaves the test
      // body. One that leaves a thread function goes straight to std::terminate.
      std::thread([] { throw std::runtime_error("boom in worker"); }).join();
      ::_exit(4);
    }
    // A page without access rights: writing to it is a genuine fault.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) ::_exit(5);
    *static_cast<volatile int*>(page) = 1;
    ::_exit(4);
  }
  return pid;
}

TEST(ServiceCrash, CrashedChildIsReportedOnce) {
  const struct {
    const char* name;
    Death death;
    int signal;
    const char* headline;
  } cases[] = {
      {"segfault", Death::kSegfault, SIGSEGV, "fatal error: signal SIGSEGV\n"},
      {"uncaught_exception", Death::kUncaughtException, SIGABRT, "panic: boom in worker\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string runs = dir.File("crash"), claims = dir.File("claims");
    pid_t pid = crashingChild(runs, c.death);
    ASSERT_GT(pid, 0);
    int status = 0;
    // The child must be reaped before the checks below, since kill(2) still finds a zombie and the
    // run would look alive.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    EXPECT_FALSE(HasLiveRun(runs));
    ConsumeResult first = Consume(runs, claims);
    ASSERT_FALSE(first.err) << first.err.Text();
    ASSERT_EQ(first.exits.size(), 1u);
    EXPECT_EQ(first.exits[0].Reason, "crash");
    // rfind with position 0 matches only at the start, so the headline must open the tail.
    EXPECT_EQ(first.exits[0].Tail.rfind(c.headline, 0), 0u) << first.exits[0].Tail;
    EXPECT_NE(first.exits[0].Tail.find("[crashed]:"), std::string::npos);

    ConsumeResult second = Consume(runs, claims);
    ASSERT_FALSE(second.err);
    EXPECT_TRUE(second.exits.empty());
    // Markers stay; only the claim marks the run as reported.
    EXPECT_EQ(countSuffix(runs, ".run.json"), 1u);
    EXPECT_EQ(countSuffix(claims, ".claim"), 1u);
  }
}

TEST(ServiceCrash, LiveRunIsLeftAloneUntilItEnds) {
  test::TempDir dir;
  const std::string runs = dir.File("crash"), claims = dir.File("claims");
  // The ready pipe tells the parent that Begin is done; the go pipe keeps the child alive until
  // the parent has finished checking.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto run = Begin(runs);
    char c = run ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    if (::read(go[0], &c, 1) != 1) ::_exit(3);
    ::_exit(0);  // ends without a clean stop
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  EXPECT_TRUE(HasLiveRun(runs));
  EXPECT_TRUE(Consume(runs, claims).exits.empty());
  // Pruning must pass over a run whose process still exists.
  prunePending(runs);
  EXPECT_EQ(countSuffix(runs, ".run.json"), 1u);

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  EXPECT_FALSE(HasLiveRun(runs));
  ConsumeResult got = Consume(runs, claims);
  ASSERT_EQ(got.exits.size(), 1u);
  // With an empty crash log there is no evidence of a crash, so the reason is "unknown" and not
  // "crash".
  EXPECT_EQ(got.exits[0].Reason, "unknown");
  EXPECT_EQ(got.exits[0].Tail, "");
  EXPECT_TRUE(Consume(runs, claims).exits.empty());
}

TEST(ServiceCrash, BeginAndStop) {
  test::TempDir dir;
  const std::string runs = dir.File("a/crash");
  base::FakeClock clock;
  auto run = Begin(runs, clock);
  ASSERT_TRUE(run) << run.error().Text();
  // The fake clock stands at 2026-01-01T00:00:00Z, which is 1767225600 seconds after the epoch,
  // written here in nanoseconds.
  const std::string stem = runs + "/1767225600000000000-" + std::to_string(::getpid());
  EXPECT_EQ(run->markerPath(), stem + ".run.json");
  EXPECT_EQ(run->crashPath(), stem + ".crash.log");
  EXPECT_EQ(fileText(run->markerPath()),
            R"({"pid":)" + std::to_string(::getpid()) + R"(,"started":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(fileText(run->crashPath()), "");
  struct stat st {};
  ASSERT_EQ(::stat(run->crashPath().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The log is for its owner alone, as
  // is the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(runs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(HasLiveRun(runs));

  // A second run in the same nanosecond cannot take over the crash log.
  auto again = Begin(runs, clock);
  EXPECT_FALSE(again);

  EXPECT_FALSE(run->Stop());
  EXPECT_TRUE(test::ListDir(runs).empty());
  // Stopping again, or stopping a Run that was never begun, is not an error.
  EXPECT_FALSE(run->Stop());
  EXPECT_FALSE(servicecrash::Run().Stop());

  auto none = Begin("");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoCrashDirectory));
}

TEST(ServiceCrash, ConsumeInputs) {
  test::TempDir dir;
  const std::string runs = dir.File("crash");
  // Missing or unnamed run folders hold nothing.
  EXPECT_FALSE(Consume("", dir.File("c")).err);
  EXPECT_FALSE(Consume(runs, dir.File("c")).err);
  ASSERT_FALSE(base::MakeDirs(runs));
  writeMarker(runs, 1767225600000000000, kDeadPid + 1, "boom");
  // The claim folder is required once there is a run to report; without it the run could be
  // reported again and again.
  ConsumeResult noClaims = Consume(runs, "");
  ASSERT_TRUE(noClaims.err);
  EXPECT_TRUE(base::Is(noClaims.err, ErrNoClaimDirectory));
  EXPECT_EQ(noClaims.err.Text(), "service exit claim directory unavailable");

  // Markers that cannot be decided are never reported.
  writeMarker(runs, 1767225600000000001, 0);
  writeMarker(runs, 1767225600000000002, 5, "", "{not json");
  writeMarker(runs, 1767225600000000003, 5, "", R"({"pid":-4,"started":"2026-01-01T00:00:00Z"})");
  // The link points to a valid marker of a dead run, so following it would report that run twice.
  ASSERT_EQ(::symlink(base::JoinPath(runs, "1767225600000000000-2000000001.run.json").c_str(),
                      base::JoinPath(runs, "1767225600000000009-7.run.json").c_str()),
            0);
  ConsumeResult got = Consume(runs, dir.File("claims"));
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.exits.size(), 1u);
  EXPECT_EQ(got.exits[0].Reason, "crash");
  EXPECT_EQ(got.exits[0].Tail, "boom");
  // One claim for five markers: those skipped leave no trace here. The literal pins the file name,
  // because a run is recognised as reported by its claim.
  EXPECT_EQ(test::ListDir(dir.File("claims")),
            (std::vector<std::string>{"b0819397f6f3a109c44049e4a31ed88eb37e85478c942a72cb9da03d0b1c6367.claim"}));
}

// Doubt counts as live here: a marker that cannot be parsed or has pid 0 gives true, whereas
// Consume leaves such markers unreported.
TEST(ServiceCrash, HasLiveRunTable) {
  const struct {
    const char* name;
    std::string body;  // empty: no marker at all
    bool live;
  } cases[] = {
      {"no_marker", "", false},
      {"dead", R"({"pid":2000000005,"started":"2026-01-01T00:00:00Z"})", false},
      {"unparseable", "{oops", true},
      {"pid_zero", R"({"pid":0,"started":"2026-01-01T00:00:00Z"})", true},
      {"self", R"({"pid":)" + std::to_string(::getpid()) + R"(,"started":"2026-01-01T00:00:00Z"})", true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // The file name says pid 5 in each case, while the pid under test is in the body.
    if (!c.body.empty()) writeMarker(dir.path(), 1, 5, "", c.body);
    EXPECT_EQ(HasLiveRun(dir.path()), c.live) << c.name;
  }
  test::TempDir dir;
  EXPECT_FALSE(HasLiveRun(dir.File("missing")));
}

TEST(ServiceCrash, ReadTail) {
  test::TempDir dir;
  std::string big;
  for (int i = 0; i < 100000; ++i) big += static_cast<char>('a' + i % 26);
  ASSERT_FALSE(base::WriteFileInPlace(dir.File("big"), big));
  EXPECT_EQ(readTail(dir.File("big")), big.substr(big.size() - kTailBytes));

  std::string broken = big;
  // The byte 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte sequence but is followed by a
  // plain letter. Both lie within the last 100 bytes, so the tail loses exactly two bytes.
  broken[broken.size() - 100] = '\xff';
  broken[broken.size() - 50] = '\xc3';  // a sequence cut short
  ASSERT_FALSE(base::WriteFileInPlace(dir.File("broken"), broken));
  std::string tail = readTail(dir.File("broken"));
  EXPECT_EQ(tail.size(), kTailBytes - 2);
  EXPECT_EQ(tail.find('\xff'), std::string::npos);

  ASSERT_FALSE(base::WriteFileInPlace(dir.File("small"), "héllo"));
  EXPECT_EQ(readTail(dir.File("small")), "héllo");
  ASSERT_EQ(::symlink(dir.File("small").c_str(), dir.File("link").c_str()), 0);
  // Links, missing files and directories all read as an empty tail instead of an error.
  EXPECT_EQ(readTail(dir.File("link")), "");
  EXPECT_EQ(readTail(dir.File("missing")), "");
  EXPECT_EQ(readTail(dir.path()), "");
}

// Pruning starts above 256 claims and then cuts down to 240, so 256 stay untouched while 257
// become 240. Other files are neither counted nor removed: 250 claims and 10 others make 260
// files, yet nothing goes.
TEST(ServiceCrash, PruneClaims) {
  const struct {
    int claims;
    int others;
    size_t wantClaims;
  } cases[] = {{300, 0, 240}, {250, 10, 250}, {256, 0, 256}, {257, 0, 240}};
  for (const auto& c : cases) {
    test::TempDir dir;
    for (int i = 0; i < c.claims; ++i) {
      char name[32];
      // 7919 shares no factor with 10000, so the names do not repeat; they run 0000, 7919, 5838
      // and so on. Pruning by name would keep the wrong claims.
      std::snprintf(name, sizeof name, "%04d.claim", (i * 7919) % 10000);  // names out of time order
      std::string path = dir.File(name);
      ASSERT_FALSE(base::WriteFileInPlace(path, ""));
      // The first entry is the access time and the second the modification time; each claim is one
      // second newer than the one before.
      struct timespec times[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    for (int i = 0; i < c.others; ++i) ASSERT_FALSE(base::WriteFileInPlace(dir.File("other" + std::to_string(i)), ""));
    pruneClaims(dir.path());
    EXPECT_EQ(countSuffix(dir.path(), ".claim"), c.wantClaims) << c.claims;
    EXPECT_EQ(test::ListDir(dir.path()).size() - countSuffix(dir.path(), ".claim"), static_cast<size_t>(c.others));
    if (c.wantClaims == kKeptClaims) {
      // The newest claims are the ones kept.
      for (int i = c.claims - 240; i < c.claims; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%04d.claim", (i * 7919) % 10000);
        EXPECT_TRUE(base::FileExists(dir.File(name))) << name;
      }
    }
  }
}

TEST(ServiceCrash, BeginPrunesDeadRunsToTheNewestThirty) {
  test::TempDir dir;
  // Longer than kTailBytes, so pruning has to shorten the logs it keeps, and the closing words
  // show that the end survives.
  std::string log(40000, 'x');
  log += "end of report";
  for (int i = 0; i < 40; ++i) writeMarker(dir.path(), 1767225600000000000 + i, kDeadPid + i, log);
  // This start time is earlier than all the others, so it would be the first to go if age alone
  // decided.
  writeMarker(dir.path(), 1767225500000000000, 0, "keep me");  // undecidable: never pruned

  base::FakeClock clock;
  auto run = Begin(dir.path(), clock);
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->Stop());

  // Thirty dead runs plus the undecidable one; the run begun here has already been removed by
  // Stop.
  EXPECT_EQ(countSuffix(dir.path(), ".run.json"), 31u);
  EXPECT_EQ(countSuffix(dir.path(), ".crash.log"), 31u);
  EXPECT_EQ(countSuffix(dir.path(), ".pruning"), 0u);
  for (int i = 0; i < 40; ++i) {
    std::string stem = dir.File(std::to_string(1767225600000000000 + i) + "-" + std::to_string(kDeadPid + i));
    // Of the 40 dead runs the newest 30 stay, so indexes 0 to 9 are gone and 10 to 39 remain.
    EXPECT_EQ(base::FileExists(stem + ".run.json"), i >= 10) << i;
    if (i >= 10) {
      std::string kept = fileText(stem + ".crash.log");
      EXPECT_EQ(kept.size(), kTailBytes);
      EXPECT_TRUE(base::HasSuffix(kept, "end of report"));
    }
  }
  EXPECT_EQ(fileText(dir.File("1767225500000000000-0.crash.log")), "keep me");
}

// Of these three channels only "test" has its own state folder; "stable" and "dev" share one.
TEST(ServiceCrash, DirectoryIsTheCrashFolderOfTheStateFolder) {
  EXPECT_EQ(Directory("test"), "/var/lib/zelmar-test/crash");
  EXPECT_EQ(Directory("stable"), "/var/lib/zelmar/crash");
  EXPECT_EQ(Directory("dev"), "/var/lib/zelmar/crash");
}

}  // namespace
}  // namespace tavro::servicecrash
