// The support log, the debug-log export, the journal hooks and the ordered
// shutdown of a whole App.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app_fixture.h"
#include "base/files.h"
#include "desktop/support_log.h"
#include "desktop/engagement/funnels.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/app_test_peer.h"
#include "desktop/health/network_watch.h"
#include "desktop/connect/tunnel_truth.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

// Drives a whole App and checks the traces it leaves: support log text, export files, journal
// lines, commands handed to the opener and the order of steps at shutdown. The AppLogs tests call
// build() first, because app_ is null until then, and reach single components through AppTestPeer.
// Results are read back from disk straight after a call, so a write must have reached its file by
// the time it returns. SystemFacts needs no App and reads small files it writes itself.
class AppLogs : public AppFixture {
 protected:
  // A missing log reads as empty text. A check that something is absent would pass on that too, so
  // the redaction test also looks for words that must be there.
  std::string supportLog() const { return base::ReadFile(logsDir() + "/zelmar-desktop.log").value_or(""); }
  // Starts from the current settings and changes one field, so the others are saved back as they
  // were.
  void setDiagnosticLogs(bool on) {
    DesktopSettingsOutput s = *app_->GetDesktopSettings(ctx_);
    s.DiagnosticLogsEnabled = on;
    ASSERT_TRUE(app_->SaveDesktopSettings(ctx_, s));
  }
  const base::Context ctx_;
};

TEST_F(AppLogs, SupportLogIsRedactedAndDiagnosticLinesNeedTheSetting) {
  build();
  // One line mixes two secrets with ordinary words. The secrets must be gone while "session
  // renewed" stays, which shows that the line was cleaned and not dropped.
  AppTestPeer::supportLog(*app_).Write("session renewed token=abc.def.ghi for someone@example.com");
  const std::string log = supportLog();
  EXPECT_EQ(log.find("abc.def.ghi"), std::string::npos) << log;
  EXPECT_EQ(log.find("someone@example.com"), std::string::npos) << log;
  EXPECT_NE(log.find("session renewed"), std::string::npos) << log;
  // "<RFC 3339 time> <message>\n"
  auto t = base::ParseRFC3339(log.substr(0, log.find(' ')));
  EXPECT_TRUE(t) << log;
  EXPECT_EQ(log.back(), '\n');
  struct stat st{};
  ASSERT_EQ(::stat((logsDir() + "/zelmar-desktop.log").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing has turned the setting on in this fresh data folder, so a diagnostic line must be
  // dropped, while the plain Write above went through.
  AppTestPeer::supportLog(*app_).WriteDiagnostic("connect step one");
  EXPECT_EQ(supportLog().find("connect step one"), std::string::npos);
  setDiagnosticLogs(true);
  EXPECT_NE(supportLog().find("diagnostic_logs_enabled=true"), std::string::npos);
  AppTestPeer::supportLog(*app_).WriteDiagnostic("connect step two");
  EXPECT_NE(supportLog().find("connect step two"), std::string::npos);
  // Switching on leaves a line of its own in the log, but switching off leaves none, so "=false"
  // must not turn up.
  setDiagnosticLogs(false);
  EXPECT_EQ(supportLog().find("diagnostic_logs_enabled=false"), std::string::npos);
}

TEST_F(AppLogs, SupportLogKeepsOnePreviousFileAtItsBound) {
  build();
  ASSERT_FALSE(base::MakeDirs(logsDir(), 0700));
  // The file is planted at exactly the bound, so the very next write has to move it to ".1" and
  // begin a new file. The planted "older" must give way, since one previous file is kept.
  ASSERT_FALSE(base::WriteFileAtomic(logsDir() + "/zelmar-desktop.log", std::string(kSupportLogMaxBytes, 'x')));
  ASSERT_FALSE(base::WriteFileAtomic(logsDir() + "/zelmar-desktop.log.1", "older"));
  AppTestPeer::supportLog(*app_).Write("after the bound");
  // The size tells the two candidates apart: the full file has kSupportLogMaxBytes bytes, "older"
  // has 5.
  EXPECT_EQ(base::ReadFile(logsDir() + "/zelmar-desktop.log.1")->size(), static_cast<size_t>(kSupportLogMaxBytes));
  const std::string now = supportLog();
  // A length under 200 means that none of the filler was carried over into the new file.
  EXPECT_LT(now.size(), 200u);
  EXPECT_NE(now.find("after the bound"), std::string::npos);
}

// Finding no logs is not an error: the export still succeeds, writes a file with one sentence in
// it and shows that file.
TEST_F(AppLogs, ExportWithNothingFoundSaysSo) {
  build();
  auto path = app_->ExportDebugLogs(ctx_);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, logsDir() + "/zelmar-debug-logs.txt");
  EXPECT_EQ(base::ReadFile(*path).value_or(""), "No diagnostic log files found.\n");
  // Shown with the opener, the path as one argument.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], (std::vector<std::string>{"/usr/bin/xdg-open", *path}));

  // An earlier export alone is still nothing found.
  auto again = app_->ExportDebugLogs(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(base::ReadFile(*again).value_or(""), "No diagnostic log files found.\n");
}

TEST_F(AppLogs, ExportIncludesLogsCleanedAndProbesButNotEarlierExports) {
  build();
  AppTestPeer::supportLog(*app_).Write("hello support");
  // The App did not write this file. It must be exported all the same, and its device id removed,
  // so cleaning also covers what was not redacted when it was written.
  ASSERT_FALSE(base::WriteFileAtomic(logsDir() + "/extra.log", "{\"device_id\":\"7a1c2d3e-1111-2222-3333-444455556666\"}\n"));
  ProbeRecord r;
  r.nodeId = "node-7";
  r.verdict = "fail";
  AppTestPeer::probes(*app_).Add(r);
  auto first = app_->ExportDebugLogs(ctx_);
  ASSERT_TRUE(first);
  // The second export runs with the first one's output already in the logs folder. If that were
  // taken for a log, its heading would appear and the two texts would differ.
  auto second = app_->ExportDebugLogs(ctx_);
  ASSERT_TRUE(second);
  const std::string text = base::ReadFile(*second).value_or("");
  EXPECT_EQ(text.find("===== zelmar-debug-logs.txt ====="), std::string::npos) << text;
  EXPECT_NE(text.find("===== zelmar-desktop.log =====\n"), std::string::npos) << text;
  EXPECT_NE(text.find("hello support"), std::string::npos);
  EXPECT_NE(text.find("===== extra.log =====\n"), std::string::npos);
  EXPECT_EQ(text.find("7a1c2d3e-1111-2222-3333-444455556666"), std::string::npos) << text;
  EXPECT_NE(text.find("===== reachability-probes (last 20, local only) =====\n"), std::string::npos);
  EXPECT_NE(text.find("node-7"), std::string::npos);
  EXPECT_EQ(text, base::ReadFile(*first).value_or("")) << "the second export equals the first";
}

TEST_F(AppLogs, ClearAndStats) {
  build();
  EXPECT_FALSE(app_->ClearDebugLogs(ctx_)) << "a missing folder is fine";
  AppTestPeer::supportLog(*app_).Write("one");
  // A subfolder among the logs: clearing must leave it in place, and Stats must not count it, as
  // the file count is expected to be 0 afterwards.
  ASSERT_FALSE(base::MakeDirs(logsDir() + "/sub", 0700));
  const LogStats before = AppTestPeer::supportLog(*app_).Stats();
  EXPECT_GE(before.files, 2);  // the support log and the journal
  EXPECT_GT(before.bytes, 0);
  EXPECT_FALSE(app_->ClearDebugLogs(ctx_));
  EXPECT_EQ(AppTestPeer::supportLog(*app_).Stats().files, 0);
  EXPECT_TRUE(base::FileExists(logsDir() + "/sub"));
  EXPECT_FALSE(app_->RevealDebugLogs(ctx_));
  EXPECT_EQ(opened_.back(), (std::vector<std::string>{"/usr/bin/xdg-open", logsDir()}));
}

TEST_F(AppLogs, OpenerOnlyTakesHTTPSAsOneArgument) {
  build();
  // Both refusals happen before the opener is called, which the empty opened_ confirms.
  EXPECT_EQ(AppTestPeer::openExternalURL(*app_, "http://example.com/").Text(), "refusing to open a non-HTTPS URL");
  EXPECT_EQ(AppTestPeer::openExternalURL(*app_, "  ").Text(), "missing URL");
  EXPECT_TRUE(opened_.empty());
  // Blanks at both ends are trimmed, but the inner space, the semicolon and what follows stay. All
  // of it must arrive as a single argument, so nothing in the URL can become an option or command
  // of its own.
  EXPECT_FALSE(AppTestPeer::openExternalURL(*app_, " https://zelmar.example/a b;rm -rf ~ "));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], (std::vector<std::string>{"/usr/bin/xdg-open", "https://zelmar.example/a b;rm -rf ~"}));
}

TEST(SystemFacts, OSReleaseAndDMI) {
  test::TempDir tmp;
  // The cases cover double quotes, single quotes with blanks around the line, an empty value that
  // is passed over for the next PRETTY_NAME, and a file without the key, which gives "Linux" just
  // as a missing file does.
  struct Case {
    std::string content, pretty;
  } cases[] = {
      {"NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"  PRETTY_NAME='Fedora 40'  \n", "Fedora 40"},
      {"PRETTY_NAME=\"\"\nPRETTY_NAME=Second\n", "Second"},
      {"NAME=Arch\n", "Linux"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFileAtomic(tmp.File("os-release"), c.content));
    EXPECT_EQ(osReleasePrettyName(tmp.File("os-release")), c.pretty) << c.content;
  }
  EXPECT_EQ(osReleasePrettyName(tmp.File("missing")), "Linux");
  // A product name of blanks alone counts as no name, so the result is the same "Linux PC" as for
  // a missing file.
  ASSERT_FALSE(base::WriteFileAtomic(tmp.File("product"), "  \n"));
  EXPECT_EQ(dmiProductName(tmp.File("product")), "Linux PC");
  ASSERT_FALSE(base::WriteFileAtomic(tmp.File("product"), " ThinkPad X1\n"));
  EXPECT_EQ(dmiProductName(tmp.File("product")), "ThinkPad X1");
  EXPECT_EQ(dmiProductName(tmp.File("missing")), "Linux PC");
}

TEST_F(AppLogs, SupportLinesAndRequestsBecomeJournalEvents) {
  build();
  // The category and event come from the words of each line, also from the middle of it, as with
  // "checkout". "Connect to x" ends up as app/state_change but "connect y" as
  // connect/connect_step.
  for (const char* line : {"Connect to x", "recovery step", "in the middle a checkout", "session x config refresh",
                           "network up", "connect y"}) {
    AppTestPeer::supportLog(*app_).Write(line);
  }
  api::RequestObservation obs;
  obs.RequestID = "req-1";
  obs.Method = "GET";
  obs.StatusCode = 200;
  // One nanosecond short of 2 ms. The journal must show 1, so the time is cut to whole
  // milliseconds and not rounded.
  obs.Elapsed = std::chrono::nanoseconds(1999999);
  obs.Generation = AppTestPeer::session(*app_).Generation();
  AppTestPeer::observeDiagnosticRequest(*app_, obs);
  obs.Generation += 5;  // an older or newer session: nothing
  AppTestPeer::observeDiagnosticRequest(*app_, obs);
  const auto events = journalEvents();
  // Seven events in the order written: one for each of the six lines and one for the first
  // request.
  EXPECT_EQ(events, (std::vector<std::string>{"app/state_change", "recovery/recovery_step", "billing/checkout_state",
                                              "api/config_refresh", "probe/network_state", "connect/connect_step",
                                              "api/request_complete"}));
  const json::Value last = journal().back();
  EXPECT_EQ(last["fields"]["ms"], 1);
  EXPECT_EQ(last["fields"]["status"], 200);
}

TEST_F(AppLogs, SuppressedNetworkEventsOfKnownTriggers) {
  build();
  AppTestPeer::observeNetworkEvent(*app_, {networkstatus::Code::kNoInternet, api::SuppressionReason::kSingleProbe, "bootstrap",
                             json::Value{{"neutral_probe", "failed"}}});
  // Differs from the event above in its trigger (and lacks details), and must leave no journal
  // line.
  AppTestPeer::observeNetworkEvent(*app_, 
      {networkstatus::Code::kNoInternet, api::SuppressionReason::kSingleProbe, "unknown_trigger", json::Value()});
  // Here the trigger is a known one but the code is kNoNetwork, and again nothing is journaled. Of
  // the three events just the first is left.
  AppTestPeer::observeNetworkEvent(*app_, 
      {networkstatus::Code::kNoNetwork, api::SuppressionReason::kSingleProbe, "bootstrap", json::Value()});
  const auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["cat"], "ui");
  EXPECT_EQ(j[0]["event"], "network_error_suppressed");
  EXPECT_EQ(j[0]["fields"]["trigger"], "bootstrap");
  EXPECT_EQ(j[0]["fields"]["reason"], "single_probe");
  EXPECT_EQ(j[0]["fields"]["neutral_probe"], "failed");
  // The event carried no api_probe, so the journal fills in "skipped"; neutral_probe is passed on
  // as given.
  EXPECT_EQ(j[0]["fields"]["api_probe"], "skipped");
  EXPECT_EQ(j[0]["fields"]["code"], "N2");
}

TEST_F(AppLogs, VPNContextFollowsConnectionTunnelAndPause) {
  build();
  EXPECT_FALSE(AppTestPeer::vpnNetworkContext(*app_));
  // A parked connection is enough for a VPN context, although no tunnel has been reported yet.
  AppTestPeer::network(*app_).Park(NetworkConnection{"n1", ""});
  EXPECT_TRUE(AppTestPeer::vpnNetworkContext(*app_));
  // Ends the pause first, so that the last check rests on the observed tunnel status and not on
  // the parked connection.
  AppTestPeer::network(*app_).CancelResume();
  ipc::StatusResult present;
  present.status = ipc::Status::kConnected;
  AppTestPeer::truth(*app_).Observe(present);
  EXPECT_TRUE(AppTestPeer::vpnNetworkContext(*app_));
}

// Records the order in which shutdown reaches the components.
struct Steps {
  // Needed because add() is called from the control task, which runs beside the test's own thread.
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
};

TEST_F(AppLogs, ShutdownRunsInOrderThenRefusesTasksAndIgnoresRecords) {
  build();
  Steps steps;
  // Opens reporting, so that the "reporting closed" answer further down is the result of the
  // shutdown.
  ASSERT_FALSE(app_->InitializeReporting());
  // A control task that runs until shutdown cancels it.
  std::atomic<bool> started{false};
  AppTestPeer::runs(*app_).RunControlTask([&](const base::Context& ctx) {
    started = true;
    // Blocks until the context is cancelled, so the two steps below are recorded during shutdown.
    // Were the tasks cancelled before the funnels stop, the first entry could read
    // "funnels.running".
    ctx.Wait();
    // The funnels stop first, before the control tasks are cancelled.
    steps.add(AppTestPeer::funnels(*app_).Stopped() ? "funnels.stopped" : "funnels.running");
    steps.add("task.cancelled");
  });
  ASSERT_FALSE(app_->ServiceShutdown());
  // Shows that the task really ran; a task that was dropped would leave the list of steps empty.
  EXPECT_TRUE(started);
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"funnels.stopped", "task.cancelled"}));
  // The reporting manager is closed.
  EXPECT_EQ(app_->SetReportingPreferences(base::Background(), true, true).Text(), "reporting closed");

  std::atomic<bool> ran{false};
  AppTestPeer::runs(*app_).RunControlTask([&](const base::Context&) { ran = true; });
  // Counted after the shutdown, so the lines that the shutdown itself may write do not matter.
  // Neither a direct record nor one made through the support log may add to it.
  const auto before = journal().size();
  app_->recordDiagnostic({.Level = "info", .Cat = "app", .Event = "state_change"});
  AppTestPeer::supportLog(*app_).Write("after shutdown");
  EXPECT_EQ(journal().size(), before);
  app_.reset();  // joins every task that might have started
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavro::desktop
