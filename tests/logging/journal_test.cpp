/*
 * Writes records through a DiagnosticStore and then inspects the journal file itself: its bytes,
 * line order, mode and inode. The store works on a fake clock, so ages, the verbose window and the
 * hourly rewrite are reached by moving time and not by waiting. An unchanged inode shows that a
 * record was appended, a new one that the file was replaced by a rewrite. Other tests change the
 * file behind the store, which must then go by what is on disk. The last two put several threads
 * on one store and several processes on one journal, and look for lost records.
 */
#include "logging/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tavro::logging {
namespace {

using base::Seconds;

// A file that can't be opened gives an empty list, the same as an empty file. The newline is
// stripped, so add 1 per line when counting bytes.
std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

// Any read error turns into an empty string, so an empty result does not prove that the file
// exists.
std::string fileText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "";
}

// Gives 0 for a missing file. A rewrite puts a new file in the journal's place and so changes the
// number; an append keeps it.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The parser throws on a line that is not JSON, so a damaged journal fails the test here.
std::string eventOf(const std::string& line) {
  return nlohmann::json::parse(line)["event"].get<std::string>();
}

class JournalTest : public ::testing::Test {
 protected:
  base::Time now() const { return base::Time::FromSys(clock_.Now()); }
  // Leaves Ts unset, and the store then dates the record by its clock. Tests that need another
  // time set Ts themselves.
  Record rec(const std::string& event, const std::string& level = "info") {
    Record r;
    r.Level = level;
    r.Cat = "app";
    r.Event = event;
    return r;
  }
  // A stored line as another writer (or an older process) left it.
  std::string line(const base::Time& t, const std::string& event) {
    return R"({"cat":"app","event":")" + event + R"(","level":"info","ts":")" + diagnosticTimestamp(t) + "\"}";
  }
  // Goes round the store and replaces the whole content, so it stands for lines that were there
  // before or came from elsewhere.
  void writeFile(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    ASSERT_FALSE(base::WriteFileInPlace(path_, text));
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& l : fileLines(path_)) out.push_back(eventOf(l));
    return out;
  }

  // The order matters: path_ is built from dir_, and store_ takes path_ and clock_, so both must
  // be declared before it.
  test::TempDir dir_;
  std::string path_ = dir_.File("logs/diagnostics.jsonl");
  base::FakeClock clock_;
  DiagnosticStore store_{path_, kDefaultDiagnosticMaxBytes, clock_};
};

TEST_F(JournalTest, FirstRecordRewritesAndDropsLinesOutsideTheWindow) {
  ASSERT_FALSE(base::MakeDirs(dir_.File("logs")));
  writeFile({
      line(now().Add(Seconds(-8 * 86400)), "too_old"),
      line(now().Add(Seconds(-86400)), "yesterday"),
      "not json at all",
      "   ",
      R"({"event":"no_ts"})",
      line(now().Add(Seconds(30)), "slightly_ahead"),
      line(now().Add(Seconds(120)), "too_far_ahead"),
  });
  // The first record of a store rewrites the file, and that is what clears out the lines above.
  ASSERT_FALSE(store_.Record(rec("started")));
  // Sorted by time: the line ahead of the clock comes after the new one.
  EXPECT_EQ(events(), (std::vector<std::string>{"yesterday", "started", "slightly_ahead"}));
}

TEST_F(JournalTest, StoredLineShape) {
  Record r = rec("connect_ok");
  // 123,999,000 ns is 123.999 ms; the stored time ends in .123, so the fraction is cut off and not
  // rounded up.
  r.Ts = base::Time::FromUnixNanos(now().UnixNanos() + 123999000);
  r.ConnID = "c1";
  r.NodeID = "n1";
  // The token is removed with its key, the user name in the path is masked, and the angle brackets
  // are stored as escapes.
  r.Fields = json::Value{
      {"token", "secret-1"}, {"elapsed_ms", 120}, {"ratio", 12.5}, {"err", "open /home/erin/.config/x: denied <b>"}};
  ASSERT_FALSE(store_.Record(r));
  // Compares whole bytes, so the sorted order of keys, in the line and within its fields, is part
  // of the check.
  EXPECT_EQ(fileText(path_),
            R"({"cat":"app","conn_id":"c1","event":"connect_ok","fields":{"elapsed_ms":120,)"
            R"("err":"open /home/[user]/.config/x: denied \u003cb\u003e","ratio":12.5},"level":"info",)"
            R"("node_id":"n1","ts":"2026-01-01T00:00:00.123Z"})"
            "\n");
}

TEST_F(JournalTest, ValidatesLevelCategoryAndEvent) {
  // Each refused row differs from a valid one in a single value: a capital, a hyphen or nothing at
  // all in the event, or an unknown level or category. "INFO" shows that levels are
  // case-sensitive.
  const struct {
    const char* level;
    const char* cat;
    const char* event;
    bool ok;
  } cases[] = {
      {"info", "app", "conn_ok_2", true}, {"warn", "policy", "policy_stop", true}, {"error", "recovery", "x", true},
      {"info", "app", "Connect", false},  {"info", "app", "a-b", false},           {"info", "app", "", false},
      {"trace", "app", "x", false},       {"info", "bogus", "x", false},           {"INFO", "app", "x", false},
  };
  for (const auto& c : cases) {
    Record r;
    r.Level = c.level;
    r.Cat = c.cat;
    r.Event = c.event;
    base::Error err = store_.Record(r);
    if (c.ok) {
      EXPECT_FALSE(err) << c.event << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.level << " " << c.cat << " " << c.event;
      EXPECT_TRUE(base::Is(err, ErrInvalidDiagnosticRecord));
      EXPECT_EQ(err.Text(), "invalid diagnostic level, category or event");
    }
  }
}

TEST_F(JournalTest, TooDeepFieldsAreRefused) {
  // The innermost value is a plain number and adds no object level of its own.
  json::Value deep = 1;
  // With the line and its "fields" object this is 17 levels.
  for (int i = 0; i < 16; ++i) deep = json::Value{{"d", deep}};
  Record r = rec("deep");
  r.Fields = deep;
  base::Error err = store_.Record(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "diagnostic nesting exceeds 16 levels");
  // The record is refused before anything is written, so not even an empty journal appears.
  EXPECT_FALSE(base::FileExists(path_));
}

TEST_F(JournalTest, DebugOnlyInsideVerboseWindow) {
  // A debug record outside the window is skipped without an error, so callers need not ask first
  // whether debug is on.
  ASSERT_FALSE(store_.Record(rec("hidden", "debug")));
  EXPECT_FALSE(base::FileExists(path_));
  // An invalid debug record outside the window is dropped silently too.
  ASSERT_FALSE(store_.Record(rec("Not-Valid", "debug")));

  store_.SetVerboseUntil(now().Add(Seconds(600)));
  ASSERT_FALSE(store_.Record(rec("shown", "debug")));
  clock_.Advance(Seconds(599));
  ASSERT_FALSE(store_.Record(rec("still_shown", "debug")));
  // Brings the clock to exactly 600 s, the end of the window. The record there is dropped, so the
  // end is exclusive: 599 s is in, 600 s is out.
  clock_.Advance(Seconds(1));
  ASSERT_FALSE(store_.Record(rec("window_over", "debug")));
  EXPECT_EQ(events(), (std::vector<std::string>{"shown", "still_shown"}));
}

TEST_F(JournalTest, OlderRecordsAreSortedInOrDropped) {
  ASSERT_FALSE(store_.Record(rec("first")));
  clock_.Advance(Seconds(10));
  ASSERT_FALSE(store_.Record(rec("second")));
  Record earlier = rec("between");
  // The clock stands at 10 s, so this record is dated 5 s and belongs between the other two
  // although it is written last.
  earlier.Ts = now().Add(Seconds(-5));
  ASSERT_FALSE(store_.Record(earlier));
  Record ancient = rec("ancient");
  ancient.Ts = now().Add(Seconds(-8 * 86400));
  // Too old for the window: the call reports success, but the line is not kept.
  ASSERT_FALSE(store_.Record(ancient));
  EXPECT_EQ(events(), (std::vector<std::string>{"first", "between", "second"}));
}

TEST_F(JournalTest, AppendsWithinTheHourAndRewritesAfterIt) {
  // 3540 s after the rewrite the record is still appended; at exactly 3600 s the file is
  // rewritten.
  const struct {
    int64_t afterSeconds;  // since the rewrite of the first record
    bool rewrites;
  } cases[] = {{59 * 60, false}, {60 * 60, true}};
  for (const auto& c : cases) {
    // A new folder, clock and store for each case, so that the hour counts from this case's own
    // first record.
    test::TempDir dir;
    base::FakeClock clock;
    DiagnosticStore store(dir.File("j.jsonl"), kDefaultDiagnosticMaxBytes, clock);
    ASSERT_FALSE(store.Record(rec("first")));
    ino_t before = inodeOf(dir.File("j.jsonl"));
    clock.Advance(Seconds(c.afterSeconds));
    ASSERT_FALSE(store.Record(rec("second")));
    // Compares two booleans, so a rewrite that comes too early fails as surely as one that is
    // missing.
    EXPECT_EQ(inodeOf(dir.File("j.jsonl")) != before, c.rewrites) << c.afterSeconds;
    EXPECT_EQ(fileLines(dir.File("j.jsonl")).size(), 2u);
  }
}

TEST_F(JournalTest, ClockGoingBackRewrites) {
  ASSERT_FALSE(store_.Record(rec("first")));
  ino_t before = inodeOf(path_);
  // Moves the wall time back, so the store's last rewrite now lies in the future; that must lead
  // to a rewrite and not to an append.
  clock_.JumpWall(Seconds(-600));
  ASSERT_FALSE(store_.Record(rec("after_jump")));
  EXPECT_NE(inodeOf(path_), before);
  // The first line is now dated ahead of the clock by 600 s, past the 60 s
  // allowance, so the rewrite drops it.
  EXPECT_EQ(events(), (std::vector<std::string>{"after_jump"}));
}

TEST_F(JournalTest, SizeLimitKeepsTheNewestLines) {
  const int64_t limit = 1000;
  DiagnosticStore store(path_, limit, clock_);
  for (int i = 0; i < 40; ++i) {
    Record r = rec("event_" + std::to_string(i));
    r.Fields = json::Value{{"n", i}};
    ASSERT_FALSE(store.Record(r));
    clock_.Advance(Seconds(1));
    // Checked after every record, so the file may not pass the limit even for a while.
    EXPECT_LE(fileText(path_).size(), static_cast<size_t>(limit));
  }
  // The newest lines must remain: if 8 are left, they are event_32 to event_39.
  auto got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), 40u);
  // The kept lines are exactly the newest ones, in order.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "event_" + std::to_string(40 - got.size() + i));
  // One more full line would not have fitted.
  size_t lineSize = fileLines(path_).front().size() + 1;
  // Shows that the store didn't drop more than it had to.
  EXPECT_GT(fileText(path_).size() + lineSize, static_cast<size_t>(limit));
}

TEST_F(JournalTest, RecordLongerThanTheLimitIsRefusedAndLinesKept) {
  DiagnosticStore store(path_, 400, clock_);
  ASSERT_FALSE(store.Record(rec("kept")));
  std::string before = fileText(path_);
  Record big = rec("big");
  // The text alone is longer than the 400-byte limit, so dropping old lines could not make room
  // for it.
  big.Fields = json::Value{{"text", std::string(500, 'x')}};
  base::Error err = store.Record(big);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrDiagnosticRecordTooLarge));
  // The refusal must come before any old line is given up.
  EXPECT_EQ(fileText(path_), before);
  ASSERT_FALSE(store.Record(rec("later")));
  EXPECT_EQ(events(), (std::vector<std::string>{"kept", "later"}));
}

TEST_F(JournalTest, ChangesBehindTheStoreAreMergedFromDisk) {
  ASSERT_FALSE(store_.Record(rec("one")));
  ASSERT_FALSE(store_.Record(rec("two")));
  // Empties the file in place, so it keeps its inode and only the size tells of the change.
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  clock_.Advance(Seconds(1));
  ASSERT_FALSE(store_.Record(rec("three")));
  // The first two lines must not return from what the store remembers: the file on disk decides.
  EXPECT_EQ(events(), (std::vector<std::string>{"three"}));

  // Another writer appends a line of its own: it is read back, not lost.
  ASSERT_FALSE(base::AppendFile(path_, line(now(), "other_process") + "\n"));
  // Moves time on so that "four" is dated after the foreign line and the sorted order is certain.
  clock_.Advance(Seconds(1));
  ASSERT_FALSE(store_.Record(rec("four")));
  EXPECT_EQ(events(), (std::vector<std::string>{"three", "other_process", "four"}));
}

TEST_F(JournalTest, CloseIgnoresLaterRecords) {
  ASSERT_FALSE(store_.Record(rec("before_close")));
  std::string before = fileText(path_);
  store_.Close();
  // After Close a record is ignored and reported as success. The invalid one below shows that it
  // isn't even checked.
  EXPECT_FALSE(store_.Record(rec("after_close")));
  EXPECT_FALSE(store_.Record(rec("Invalid-Too")));
  EXPECT_EQ(fileText(path_), before);
}

TEST_F(JournalTest, JournalThatCannotBeOpenedFailsTheRecord) {
  // The parent of the journal is a file: opening fails, and not as "missing".
  ASSERT_FALSE(base::WriteFileInPlace(dir_.File("logs"), "x"));
  base::Error err = store_.Record(rec("a"));
  ASSERT_TRUE(err);
  // A missing journal is an ordinary first start, so this failure must not look like one.
  EXPECT_FALSE(base::Is(err, base::ErrNotExist));
  // The file that stands in the way must be left as it was.
  EXPECT_EQ(fileText(dir_.File("logs")), "x");
}

TEST_F(JournalTest, UnreadableJournalFailsEveryRecord) {
  // Root may open the file whatever its mode, so the first record below would succeed and the test
  // would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  writeFile({line(now(), "x")});
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  EXPECT_TRUE(store_.Record(rec("a")));
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  // The same store works again once the mode is restored, so an earlier failure does not stick.
  EXPECT_FALSE(store_.Record(rec("b")));
}

TEST_F(JournalTest, FilesAreWrittenPrivately) {
  ASSERT_FALSE(store_.Record(rec("x")));
  struct stat st {};
  // The mask leaves only the permission bits, since st_mode also holds the file type.
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Beside the journal only the lock file its writers share.
  EXPECT_EQ(test::ListDir(dir_.File("logs")), (std::vector<std::string>{".diagnostics.jsonl.lock", "diagnostics.jsonl"}));
  ASSERT_EQ(::stat(dir_.File("logs/.diagnostics.jsonl.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalTest, RewriteRemovesWhatDeadRewritesLeft) {
  ASSERT_FALSE(base::MakeDirs(dir_.File("logs")));
  // Carries the prefix of a rewrite's temporary file, as if a process had died before putting it
  // in place.
  ASSERT_FALSE(base::WriteFileInPlace(dir_.File("logs/.diagnostic-dead01.jsonl"), line(now(), "half")));
  // A log without that prefix has to survive the cleanup.
  ASSERT_FALSE(base::WriteFileInPlace(dir_.File("logs/zelmar-desktop.log"), "kept\n"));
  ASSERT_FALSE(store_.Record(rec("x")));
  EXPECT_EQ(test::ListDir(dir_.File("logs")),
            (std::vector<std::string>{".diagnostics.jsonl.lock", "diagnostics.jsonl", "zelmar-desktop.log"}));
}

TEST(ReadDiagnosticLines, SkipsOverlongLinesAndParsesLongFractions) {
  test::TempDir dir;
  // This is 2026-01-01T00:00:00Z in Unix seconds, the moment the lines below are dated around.
  const base::Time now = base::Time::FromUnix(1767225600);
  // The filler alone is as long as the limit, so with the rest of the object the line is over it.
  std::string huge = R"({"ts":"2026-01-01T00:00:00Z","m":")" + std::string(kMaxDiagnosticLineBytes, 'a') + "\"}";
  std::string atLimit = R"({"ts":"2026-01-01T00:00:00Z","m":")";
  // Takes off 1 for the newline and 2 for the closing quote and brace, so that the line with its
  // newline is exactly as long as the limit allows.
  atLimit += std::string(kMaxDiagnosticLineBytes - 1 - atLimit.size() - 2, 'b') + "\"}";
  ASSERT_EQ(atLimit.size() + 1, kMaxDiagnosticLineBytes);
  // The first fraction has twelve digits, three more than nanoseconds can hold, and must still be
  // parsed.
  std::string text = R"({"ts":"2025-12-31T23:59:59.123456789012Z","event":"long_fraction"})"
                     "\n" +
                     huge + "\n" +
                     R"({"ts":"2026-01-01T00:00:00.5+01:00","event":"offset"})"
                     "\n" +
                     atLimit + "\n" + R"({"ts":"2026-01-01T00:00:00Z","event":"last_without_newline"})";
  ASSERT_FALSE(base::WriteFileInPlace(dir.File("j"), text));
  auto lines = readDiagnosticLines(dir.File("j"), now);
  ASSERT_TRUE(lines) << lines.error().Text();
  // Five lines went in, and the overlong one is skipped without ending the read.
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_NE((*lines)[0].line.find("long_fraction"), std::string::npos);
  EXPECT_NE((*lines)[1].line.find("offset"), std::string::npos);
  EXPECT_EQ((*lines)[2].line.size(), atLimit.size());
  EXPECT_NE((*lines)[3].line.find("last_without_newline"), std::string::npos);
  // Half a second past midnight at +01:00 is 23:00:00.5 UTC the day before, hence 3600 s less.
  // That is earlier than the first line, yet this one stays second: the reader keeps the order of
  // the file and does not sort.
  EXPECT_EQ((*lines)[1].ts, base::Time::FromUnixNanos((1767225600LL - 3600) * 1000000000LL + 500000000));

  auto missing = readDiagnosticLines(dir.File("none"), now);
  // A missing file counts as an empty journal and not as an error.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace tavro::logging

#include <thread>

namespace tavro::logging {
namespace {

TEST(JournalConcurrency, RecordsFromManyThreadsAreAllStored) {
  test::TempDir dir;
  base::FakeClock clock;
  DiagnosticStore store(dir.File("j.jsonl"), kDefaultDiagnosticMaxBytes, clock);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it; the rest is shared by
    // reference, which holds because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Record r;
        r.Level = "info";
        r.Cat = "app";
        r.Event = "t" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_FALSE(store.Record(r));
        // Halfway through, each thread also changes the verbose window, so that setter runs
        // alongside Record in other threads. The window ends at the present, so it lets no debug
        // record in.
        if (i == kEach / 2) store.SetVerboseUntil(base::Time::FromSys(clock.Now()));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = fileLines(dir.File("j.jsonl"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (const auto& l : lines) seen.insert(eventOf(l));
  // 200 lines with 200 distinct names mean that each record was stored once, with none lost and
  // none doubled.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tavro::logging

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>

namespace tavro::logging {
namespace {

// Several processes append to one journal while each one's appends make the
// others rewrite it: every record a writer saw acknowledged is in the file.
TEST(JournalProcesses, EveryAcknowledgedRecordOfEveryProcessIsKept) {
  test::TempDir dir;
  const std::string path = dir.File("logs/diagnostics.jsonl");
  // Each line another process appends makes the next record rewrite the whole
  // file, so the cost grows with the square of the count: fewer under sanitizers.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kWriters = 4, kEach = 40;
#else
  constexpr int kWriters = 4, kEach = 300;
#endif
  struct Child {
    pid_t pid;
    FILE* out;
  };
  std::vector<Child> children;
  for (int w = 0; w < kWriters; ++w) {
    int fds[2];
    // Close-on-exec keeps these ends out of the writers; what a writer keeps is the copy placed on
    // its descriptor 1.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Spawned, not forked by hand: nothing of this (perhaps sanitized,
    // threaded) process runs between the fork and the exec.
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(::posix_spawn_file_actions_adddup2(&actions, fds[1], 1), 0);
    const std::string id = std::to_string(w), count = std::to_string(kEach);
    // The casts only meet the signature, as posix_spawn does not change the strings. They must
    // live until that call returns.
    char* argv[] = {const_cast<char*>(JOURNAL_WRITER), const_cast<char*>(path.c_str()), const_cast<char*>(id.c_str()),
                    const_cast<char*>(count.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, JOURNAL_WRITER, &actions, nullptr, argv, environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent has closed its own write end by now, so reading ends when the writer exits.
    children.push_back({pid, ::fdopen(fds[0], "r")});
  }
  std::set<std::string> acknowledged;
  // All writers are already running by the time the first pipe is read, so reading them one after
  // another does not make them take turns on the journal.
  for (int w = 0; w < kWriters; ++w) {
    int seq;
    while (std::fscanf(children[w].out, "%d", &seq) == 1) {
      // Must match the event names in the journal: number 17 from writer 2 is looked up as
      // "w2_17".
      acknowledged.insert("w" + std::to_string(w) + "_" + std::to_string(seq));
    }
    std::fclose(children[w].out);
    int status = 0;
    ASSERT_EQ(::waitpid(children[w].pid, &status, 0), children[w].pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Every writer must have had all its records acknowledged, or the comparison below would cover
  // too few.
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kWriters * kEach));
  std::set<std::string> stored;
  for (const auto& l : fileLines(path)) stored.insert(eventOf(l));
  std::vector<std::string> lost;
  // Checks one direction only: each acknowledged record must be stored, while a stored one without
  // an acknowledgement is no loss.
  for (const auto& e : acknowledged) {
    if (!stored.count(e)) lost.push_back(e);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acknowledged.size() << " acknowledged records lost";
  // No rewrite left its temporary file.
  for (const auto& name : test::ListDir(dir.File("logs"))) EXPECT_EQ(name.find(".diagnostic-"), std::string::npos) << name;
}

}  // namespace
}  // namespace tavro::logging
