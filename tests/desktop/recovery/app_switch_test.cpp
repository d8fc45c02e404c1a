// The recovery switch and the blocked-switch prompt in a whole App against
// the stand-in daemon (which claims or refuses the switch and records its
// end) and the stand-in service (which takes the reports).
#include <gtest/gtest.h>

#include "desktop/app_error.h"
#include "desktop/records_fixture.h"
#include "desktop/connect/progress_board.h"
#include "desktop/run_lock.h"
#include "desktop/connect/connection_runs.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Record;

class AppSwitch : public testing::RecordsFixture {
 protected:
  void SetUp() override {
    RecordsFixture::SetUp();
    desk_.reset();
    svc_.reset();
    standin::Options o;
    // The remote flag is served from the start, since keep-connected needs it besides the local
    // setting.
    o.feature_flags = {{"keep_connected_enabled", true}};
    auto s = standin::Service::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    desk_ = std::make_unique<standin::ReportDesk>(*svc_);
  }
  // The kill switch goes into the settings file as a bare JSON true or false. The pool goes into
  // the record's AutoPool, which a recovery switch later depends on.
  void Connected(bool killSwitch, const std::string& pool = "") {
    ASSERT_FALSE(base::MakeDirs(dir_.File("data"), 0700));
    ASSERT_FALSE(base::WriteFileAtomic(
        DataFile("desktop-settings.json"),
        std::string(R"({"diagnosticLogsEnabled":true,"keepConnectedEnabled":true,"killSwitchEnabled":)") +
            (killSwitch ? "true" : "false") + "}"));
    StartApp();
    SignIn();
    (void)app_->RefreshAppConfig(ctx_);
    ConnectDaemon("node-de-1");
    ActiveConnection r = Record("node-de-1", "conn-1", "req-1");
    r.AutoPool = pool;
    AppTestPeer::setActiveConnection(*app_, r);
  }
  // LoadScenario takes a path, so the JSON is written to a file first. A scenario that does not
  // load fails here with the loader's text and leaves the daemon's script as it was.
  void Daemon(const std::string& scenario) {
    const std::string path = dir_.File("scenario.json");
    ASSERT_FALSE(base::WriteFileAtomic(path, scenario));
    auto sc = standin::LoadScenario(path);
    ASSERT_TRUE(sc) << sc.error().Text();
    daemon_->SetScenario(*sc);
  }
  // Stall starts are set relative to the system clock, so a test backdates a stall instead of
  // waiting it out.
  base::Time Now() { return base::Time::FromSys(std::chrono::system_clock::now()); }
  void Stop() { app_.reset(); }
};

TEST_F(AppSwitch, BlockedPromptAfterThirtySecondsOfStallOnlyWithTheKillSwitchOn) {
  Connected(true);
  // The limit is tested a second to either side, 29 s and 31 s, because real time moves on between
  // setting the start and reading the status.
  AppTestPeer::setStallSince(*app_, Now().Add(-29s));
  EXPECT_FALSE(app_->GetRecoveryStatus(ctx_)->blockedSwitchPrompt);
  AppTestPeer::setStallSince(*app_, Now().Add(-31s));
  // The prompt stays up over repeated reads, but its appearance is journalled once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(app_->GetRecoveryStatus(ctx_)->blockedSwitchPrompt);
  EXPECT_EQ(JournalEvents("blocked_switch_prompt_shown").size(), 1u);

  // The settings change under the running App. The next status already hides the prompt, although
  // the stall is still older than 30 seconds.
  ASSERT_FALSE(base::WriteFileAtomic(DataFile("desktop-settings.json"),
                                     R"({"diagnosticLogsEnabled":true,"killSwitchEnabled":false})"));
  EXPECT_FALSE(app_->GetRecoveryStatus(ctx_)->blockedSwitchPrompt);
}

TEST_F(AppSwitch, SwitchBlockedLineErrors) {
  Connected(true);
  // Another run holds the connect-run lock.
  {
    // The lock is held until the end of this block, so the calls further down find it free.
    auto held = AppTestPeer::runs(*app_).Lock().TryLock();
    ASSERT_TRUE(held);
    // At 40 s the prompt is due, so the refusal can only come from the held lock.
    AppTestPeer::setStallSince(*app_, Now().Add(-40s));
    auto busy = app_->SwitchBlockedLine(ctx_);
    ASSERT_FALSE(busy);
    ASSERT_NE(AsAppError(busy.error()), nullptr);
    EXPECT_EQ(AsAppError(busy.error())->Kind, "service_unavailable");
    EXPECT_EQ(AsAppError(busy.error())->Message, "connection already in progress");
  }
  // The stall is over: nothing to answer.
  AppTestPeer::setStallSince(*app_, base::Time());
  // A zero stall start means no stall, and the answer is refused before anything is stopped: the
  // connection is still there afterwards.
  auto none = app_->SwitchBlockedLine(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(AsAppError(none.error())->Message, "no blocked line to switch");
  EXPECT_TRUE(app_->currentActiveConnection());

  // The origin left the server list: the user's stop is made and reported.
  AppTestPeer::setActiveConnection(*app_, Record("node-gone", "conn-1", "req-1"));
  // The stall has to be set again, as the step before cleared it.
  AppTestPeer::setStallSince(*app_, Now().Add(-40s));
  auto gone = app_->SwitchBlockedLine(ctx_);
  ASSERT_FALSE(gone);
  ASSERT_NE(AsAppError(gone.error()), nullptr) << gone.error().Text();
  EXPECT_EQ(AsAppError(gone.error())->Kind, "node_not_found");
  EXPECT_EQ(AsAppError(gone.error())->NodeID, "node-gone");
  // Unlike the two refusals above, this failure comes after the stop, so the call returns an error
  // and the connection is gone as well.
  EXPECT_FALSE(app_->currentActiveConnection());
  // The replaced record's report, then the user's stop.
  ASSERT_TRUE(desk_->AwaitCalls(standin::ReportDesk::kDisconnect, 2));
  EXPECT_EQ(desk_->Bodies(standin::ReportDesk::kDisconnect).back()["disconnect_reason"], "user");
  EXPECT_EQ(desk_->Bodies(standin::ReportDesk::kDisconnect).back()["node_id"], "node-gone");
  // Of the three calls only the last got past the refusals, so one tap is journalled.
  EXPECT_EQ(JournalEvents("blocked_switch_tapped").size(), 1u);
}

TEST_F(AppSwitch, DaemonRequestedSwitchRefusedIsAskedAgainByTheNextReply) {
  Connected(false, "independent");
  Daemon(R"({"connectDelayMs":0,"switchClaim":"refuse",
             "statusReplies":[{"recovering":true,"recoveryGeneration":4,"recoverySwitchReady":true}]})");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(app_->GetRecoveryStatus(ctx_));
    // Two waits per round: the request must reach the daemon, and the attempt must be over in the
    // App. Without the second, the next poll could meet an attempt still open and ask for nothing.
    ASSERT_TRUE(Eventually([&] { return DaemonCalls("BeginRecoverySwitch").size() == size_t(i) + 1; }));
    ASSERT_TRUE(Eventually([&] { return !AppTestPeer::switching(*app_); }));
  }
  Stop();
  EXPECT_EQ(DaemonCalls("BeginRecoverySwitch").size(), 3u);
  // The claim names the generation from the reply and the node of the active record.
  EXPECT_EQ(DaemonCalls("BeginRecoverySwitch")[0]["params"],
            (json::Value{{"recoveryGeneration", 4}, {"nodeId", "node-de-1"}}));
  // A refused claim leaves the tunnel alone: nothing is stopped, and there is no switch to end.
  EXPECT_TRUE(DaemonCalls("EndRecoverySwitch").empty());
  EXPECT_TRUE(DaemonCalls("StopTunnel").empty());
}

TEST_F(AppSwitch, ClaimedSwitchThatCannotReconnectEndsOnceAndReportsTheOldConnection) {
  // The pool the connection came from is not offered any more.
  Connected(false, "retired_pool");
  Daemon(R"({"connectDelayMs":0,"switchClaim":"claim",
             "statusReplies":[{"recovering":true,"recoveryGeneration":6,"recoverySwitchReady":true}]})");
  // All three replies ask for a switch of generation 6, yet one claim is made, because a claimed
  // generation is not asked for again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app_->GetRecoveryStatus(ctx_));
  ASSERT_TRUE(Eventually([&] { return DaemonCalls("EndRecoverySwitch").size() == 1; }));
  ASSERT_TRUE(desk_->AwaitCalls(standin::ReportDesk::kDisconnect, 1));
  // The daemon still answers that a switch is ready. These polls show that a finished switch is
  // not started a second time.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(app_->GetRecoveryStatus(ctx_));
  Stop();
  EXPECT_EQ(DaemonCalls("BeginRecoverySwitch").size(), 1u);
  ASSERT_EQ(DaemonCalls("StopTunnel").size(), 1u);
  // The old tunnel is stopped for the switch even though no new connection follows.
  EXPECT_EQ(DaemonCalls("StopTunnel")[0]["params"], (json::Value{{"reason", "auto-switch"}}));
  ASSERT_EQ(DaemonCalls("EndRecoverySwitch").size(), 1u);
  // The end repeats the generation and node of the claim and tells the daemon that the switch
  // failed.
  EXPECT_EQ(DaemonCalls("EndRecoverySwitch")[0]["params"],
            (json::Value{{"recoveryGeneration", 6}, {"nodeId", "node-de-1"}, {"success", false}}));
  EXPECT_EQ(desk_->Calls(standin::ReportDesk::kDisconnect), 1);
  EXPECT_EQ(desk_->Bodies(standin::ReportDesk::kDisconnect)[0]["disconnect_reason"], "stalled");
}

}  // namespace
}  // namespace tavro::desktop
