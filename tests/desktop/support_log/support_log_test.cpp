// The support log over a real logs folder: the lines, their journal records,
// the diagnostic switch, the bound, the export, the clearing and the counts.
#include "desktop/support_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// Checks SupportLog by reading back the files it writes and the values its hooks receive. Write
// adds a line to the text file and hands a record to the journal hook, while WriteDiagnostic does
// so only with the switch on. Export, Stats and Clear then work on the whole logs folder, so tests
// also place files there directly. A base::Error that tests false means success, and a file that
// cannot be read comes back as a marker text, which lets a check tell a missing file from an empty
// one.
std::string readText(const std::string& path) { return base::ReadFile(path, 16u << 20).value_or("<missing>"); }

// A path that cannot be read gives 0, which matches none of the expected modes, so a missing file
// fails the check.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The log over a folder not made yet, with hooks that note what they get.
struct LogRig {
  // Order matters here: the logs path is made from dir, and log comes last because its options
  // copy that path, take the clock's address and capture this.
  test::TempDir dir;
  std::string logs = dir.File("data/logs");
  base::FakeClock clock;
  bool diagnostics = false;
  std::vector<logging::Record> records;
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> probes;
  SupportLog log{SupportLogOptions{
      .logsDir = logs,
      .clock = &clock,
      // No daemon logs beside an executable in these tests.
      .executablePath = std::string(),
      .record = [this](const logging::Record& r) { records.push_back(r); },
      .diagnosticLogsEnabled = [this] { return diagnostics; },
      .start =
          [this](const std::vector<std::string>& argv) {
            // Only notes the command. Returning no error makes the caller go on as if the program
            // had started.
            started.push_back(argv);
            return base::Error();
          },
      .probeRecords = [this] { return probes; },
      .wrapError = [](const base::Error& err) { return base::Error::New("wrapped: " + err.Text()); },
  }};
  std::string supportLog() const { return readText(logs + "/" + kSupportLogFile); }
};

TEST(SupportLog, LinesAreRedactedTimedAndClassifiedIntoTheJournal) {
  LogRig rig;
  struct Case {
    const char* line;
    const char* cat;
    const char* event;
  };
  const Case cases[] = {
      {"connect step token=abc.def.ghi", "connect", "connect_step"},
      {"recovery rung one", "recovery", "recovery_step"},
      {"network changed", "probe", "network_state"},
      {"app config refresh failed", "api", "config_refresh"},
      {"session cleared", "app", "session_change"},
      {"a checkout waits", "billing", "checkout_state"},
      {"someone@example.com changed", "app", "state_change"},
  };
  for (const auto& c : cases) rig.log.Write(c.line);
  ASSERT_EQ(rig.records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rig.records[i].Cat, cases[i].cat) << cases[i].line;
    EXPECT_EQ(rig.records[i].Event, cases[i].event) << cases[i].line;
    // The level stays info even for the line that says "failed": it is not taken from the text.
    EXPECT_EQ(rig.records[i].Level, "info");
  }
  const std::string text = rig.supportLog();
  EXPECT_EQ(text.find("abc.def.ghi"), std::string::npos) << text;
  EXPECT_EQ(text.find("someone@example.com"), std::string::npos) << text;
  // The fake clock is never advanced, so its time now is still the time of the first line.
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(text.rfind(base::FormatRFC3339Nano(base::Time::FromSys(rig.clock.Now())) + " connect step", 0), 0u)
      << text;
  EXPECT_EQ(modeOf(rig.logs), 0700u);
  EXPECT_EQ(modeOf(rig.logs + "/" + kSupportLogFile), 0600u);
}

TEST(SupportLog, DiagnosticLinesFollowTheSwitch) {
  LogRig rig;
  rig.log.WriteDiagnostic("connect off");
  EXPECT_TRUE(rig.records.empty());
  // A diagnostic line dropped by the switch must not even create the file.
  EXPECT_EQ(rig.supportLog(), "<missing>");
  rig.diagnostics = true;
  rig.log.WriteDiagnostic("connect on");
  EXPECT_NE(rig.supportLog().find("connect on"), std::string::npos);
  EXPECT_EQ(rig.supportLog().find("connect off"), std::string::npos);
  EXPECT_EQ(rig.records.size(), 1u);
}

TEST(SupportLog, KeepsOnePreviousFileAtItsBound) {
  LogRig rig;
  ASSERT_FALSE(base::MakeDirs(rig.logs, 0700));
  const std::string path = rig.logs + "/" + kSupportLogFile;
  // One byte short of the bound. The size is checked before a line is added, so the next line
  // still goes into this file and takes it past the bound, and only the line after that moves it
  // to ".1".
  ASSERT_FALSE(base::WriteFileAtomic(path, std::string(kSupportLogMaxBytes - 1, 'x')));
  rig.log.Write("still below");  // the file was below the bound: no rotation
  EXPECT_EQ(readText(path + ".1"), "<missing>");
  rig.log.Write("after the bound");
  EXPECT_EQ(readText(path + ".1").rfind(std::string(kSupportLogMaxBytes - 1, 'x'), 0), 0u);
  // The line that crossed the bound moves along with the old content, so nothing is lost at the
  // change.
  EXPECT_NE(readText(path + ".1").find("still below"), std::string::npos);
  EXPECT_NE(rig.supportLog().find("after the bound"), std::string::npos);
}

TEST(SupportLog, ExportGathersTheFolderWithoutEarlierExportsAndRevealsIt) {
  LogRig rig;
  // An empty folder, no daemon logs and no probes: the fixed text.
  auto empty = rig.log.Export();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, rig.logs + "/" + kDebugExportFile);
  EXPECT_EQ(readText(*empty), kNoDiagnosticLogs);
  ASSERT_EQ(rig.started.size(), 1u);
  EXPECT_EQ(rig.started[0], (std::vector<std::string>{"/usr/bin/xdg-open", *empty}));

  rig.log.Write("hello support");
  ASSERT_FALSE(base::MakeDirs(rig.logs + "/sub", 0700));
  ASSERT_FALSE(base::WriteFileAtomic(rig.logs + "/sub/inner.log", "inside a folder"));
  rig.probes = {R"({"target":"probe-one"})"};
  // The first export's file is still in the folder at this point. It has to be skipped, or each
  // export would carry the one before it.
  auto full = rig.log.Export();
  ASSERT_TRUE(full);
  const std::string text = readText(*full);
  EXPECT_NE(text.find(std::string("===== ") + kSupportLogFile + " =====\n"), std::string::npos) << text;
  EXPECT_NE(text.find("hello support"), std::string::npos);
  EXPECT_EQ(text.find(std::string("===== ") + kDebugExportFile), std::string::npos) << text;
  EXPECT_EQ(text.find("No diagnostic log files found."), std::string::npos);
  // Only files directly in the logs folder are gathered, not those in its subfolders.
  EXPECT_EQ(text.find("inside a folder"), std::string::npos);
  EXPECT_NE(text.find("===== reachability-probes (last 20, local only) =====\n"), std::string::npos);
  EXPECT_NE(text.find("probe-one"), std::string::npos);
  EXPECT_EQ(modeOf(*full), 0600u);
}

TEST(SupportLog, ClearRemovesFilesKeepsFoldersAndCountsFollow) {
  LogRig rig;
  EXPECT_FALSE(rig.log.Clear());  // no folder yet: nothing to clear
  EXPECT_EQ(rig.log.Stats().files, 0);
  rig.log.Write("one");
  ASSERT_FALSE(base::WriteFileAtomic(rig.logs + "/other.log", "12345"));
  ASSERT_FALSE(base::MakeDirs(rig.logs + "/sub", 0700));
  const LogStats before = rig.log.Stats();
  EXPECT_EQ(before.files, 2);
  // The 5 is the length of "12345" in other.log. The empty subfolder adds neither to the bytes nor
  // to the count of two files.
  EXPECT_EQ(before.bytes, static_cast<int64_t>(rig.supportLog().size()) + 5);
  EXPECT_FALSE(rig.log.Clear());
  EXPECT_EQ(rig.log.Stats().files, 0);
  EXPECT_TRUE(base::FileExists(rig.logs + "/sub"));
}

TEST(SupportLog, FolderErrorsGoThroughTheWrapHook) {
  LogRig rig;
  // The logs folder's place is taken by a file.
  ASSERT_FALSE(base::MakeDirs(rig.dir.File("data"), 0700));
  ASSERT_FALSE(base::WriteFileAtomic(rig.logs, "not a folder"));
  rig.log.Write("lost line");  // never fails its caller
  EXPECT_EQ(readText(rig.logs), "not a folder");
  // Export returns a result holding either a path or an error, hence the error() call, while the
  // other two return the error itself.
  for (const base::Error& err : {rig.log.Export().error(), rig.log.Reveal(), rig.log.Clear()}) {
    EXPECT_EQ(err.Text().rfind("wrapped: ", 0), 0u) << err.Text();
  }
  // Export and Reveal must both stop at the folder error, before starting any program to show it.
  EXPECT_TRUE(rig.started.empty());
}

}  // namespace
}  // namespace tavro::desktop
