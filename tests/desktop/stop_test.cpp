// Stops against the stand-in daemon and the stand-in service: what reaches
// the daemon, the report, the queue, and the start-up reconciliation.
#include <future>

#include "records_fixture.h"
#include "scenario.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/stop/tunnel_stop.h"

namespace tavro::desktop::testing {
namespace {

// Follows a disconnect through the whole App: from the call to the daemon, the journal, the queue
// of pending reports and the service's report desk. A case starts the App, signs in where a report
// should reach the service, connects the daemon and sets the active connection, then stops through
// app_->StopTunnel or directly through AppTestPeer::tunnelStop. SetScenario gives the daemon its
// delays and faults. Reports leave in the background, so a case waits for the desk to see one, and
// resets the App before it claims that none, or no more, were sent.
class StopTest : public RecordsFixture {
 protected:
  void TearDown() override {
    // The App runs on appClock_ in some cases: it goes before the clock.
    app_.reset();
    RecordsFixture::TearDown();
  }
  // A member of this class is destroyed before those of the base, app_ among them, which is why
  // TearDown has to end the App first.
  base::FakeClock appClock_;
  // A scenario that does not decode fails the test but returns only from this helper, so the
  // daemon keeps its earlier scenario.
  void SetScenario(const std::string& text) {
    auto sc = json::DecodeText<standin::Scenario>(text);
    ASSERT_TRUE(sc) << sc.error().Text();
    daemon_->SetScenario(*sc);
  }
  // Whether the network-block release reaches the daemon in this build.
  bool ReleaseReachesDaemon() {
    // The probe is a real release and adds a call of its own, so only the difference counts. A
    // caller that counts calls later must include this one.
    const size_t before = DaemonCalls("ApplyKillSwitch").size();
    (void)AppTestPeer::runs(*app_).ReleaseNetworkBlock(ctx_);
    return DaemonCalls("ApplyKillSwitch").size() > before;
  }
};

TEST(DisconnectReason, BoundStopNarrowsTheReason) {
  // Case and surrounding spaces do not matter. Anything outside the accepted reasons becomes user,
  // even quota_exceeded, which a reconciliation may report itself.
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"user", "user"},         {"tray-quit", "user"},           {"", "user"},
              {"Stalled ", "stalled"},  {"AUTO_SWITCH", "auto_switch"},  {"probe_failed", "probe_failed"},
              {"app_background", "app_background"}, {" network_changed", "network_changed"},
              {"quota_exceeded", "user"}, {"session_expired", "user"}};
  for (const Row& r : rows) EXPECT_EQ(base::ToWire(disconnectReasonFor(r.in)), r.out) << "'" << r.in << "'";
}

TEST_F(StopTest, ReportCapsCountersAndLeavesOutAZeroProbeCount) {
  StartApp();
  ActiveConnection rec = Record("node-de-1", "conn-1", "req-1");
  rec.StartedAt = base::Time::FromSys(std::chrono::system_clock::now() - std::chrono::seconds(90));
  // 2^63 is one more than a signed 64-bit number holds and the second value is the largest
  // unsigned one; both are capped at 9223372036854775807 instead of turning negative.
  auto r = AppTestPeer::tunnelStop(*app_).Report(rec, uint64_t{1} << 63, ~uint64_t{0}, " Stalled");
  EXPECT_EQ(r.BytesSent, 9223372036854775807);
  EXPECT_EQ(r.BytesRecv, 9223372036854775807);
  EXPECT_EQ(r.DisconnectReason, "stalled");
  EXPECT_EQ(r.NetworkType, "unknown");
  // The start was 90 s ago on the real clock. One second less is allowed for rounding, and a slow
  // machine may give more.
  EXPECT_GE(r.Duration, 89);
  EXPECT_FALSE(r.ProbeSuccessCount);
  // The key is left out of the JSON altogether; a zero is not sent.
  EXPECT_EQ(json::EncodeValue(r).count("probe_success_count"), 0u);
  // Each call makes a new event ID even for the same record, so whoever queues and sends a report
  // must keep using the one it built.
  EXPECT_NE(r.DisconnectEventID, AppTestPeer::tunnelStop(*app_).Report(rec, 0, 0, "user").DisconnectEventID);

  rec.ProbeSuccess = 2;
  rec.StartedAt = base::Time::FromSys(std::chrono::system_clock::now() + std::chrono::hours(1));
  // One less than 2^63 is the largest count that passes uncapped. An unknown reason becomes other
  // here, while disconnectReasonFor turns it into user.
  r = AppTestPeer::tunnelStop(*app_).Report(rec, (uint64_t{1} << 63) - 1, 7, "bogus");
  EXPECT_EQ(r.BytesSent, 9223372036854775807);
  EXPECT_EQ(r.BytesRecv, 7);
  EXPECT_EQ(r.Duration, 0) << "a start in the future";
  EXPECT_EQ(r.DisconnectReason, "other");
  EXPECT_EQ(r.ProbeSuccessCount, 2);
}

TEST_F(StopTest, TrayQuitStopsWithItsTriggerAndReportsUser) {
  // The daemon's held reply ends when the test moves its clock.
  StartDaemon(daemonClock_);
  StartApp();
  SignIn();
  ConnectDaemon();
  AppTestPeer::setActiveConnection(*app_, Record("node-de-1", "conn-1", "req-1"));
  // The daemon holds the stop a while, so the release beside it shows.
  SetScenario(R"({"connectDelayMs":0,"faults":[{"method":"StopTunnel","delayMs":1500}]})");
  // Runs before the stop and is the first release the daemon sees, hence the wait for at least two
  // calls below.
  const bool releaseWired = ReleaseReachesDaemon();

  // The stop blocks until the daemon's clock moves, so it runs on its own thread while this one
  // checks and advances.
  auto stop = std::async(std::launch::async, [&] { return app_->StopTunnel(ctx_, "tray-quit"); });
  if (releaseWired) {
    // The release reaches the daemon while the stop is still being held.
    ASSERT_TRUE(Eventually([&] { return DaemonCalls("ApplyKillSwitch").size() >= 2; }));
    // Still connected although the release has arrived: the release did not wait for the stop to
    // finish.
    EXPECT_EQ(base::ToWire(daemon_->TunnelStatus()), "connected");
    auto release = DaemonCalls("ApplyKillSwitch").back()["params"];
    EXPECT_EQ(release, json::Value::parse(R"({"enabled":false,"mode":"disconnected","userRelease":true})"));
  }
  ASSERT_TRUE(daemonClock_.AwaitSleepers(1, std::chrono::seconds(30))) << "the daemon holds the stop";
  // Exactly the delay set in the scenario, so the held reply is now due.
  daemonClock_.Advance(std::chrono::milliseconds(1500));
  auto out = stop.get();
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Status, "disconnected");
  ASSERT_TRUE(out->pendingDisconnect);
  EXPECT_EQ(out->pendingDisconnect->DisconnectReason, "user");
  EXPECT_TRUE(out->Warning.empty());

  auto stops = DaemonCalls("StopTunnel");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["params"]["reason"], "tray-quit");
  auto events = JournalEvents("disconnect");
  ASSERT_EQ(events.size(), 1u);
  // The journal keeps the trigger as it was given, while the reason beside it is narrowed to user.
  EXPECT_EQ(events[0]["fields"]["trigger"], "tray-quit");
  EXPECT_EQ(events[0]["fields"]["disconnect_reason"], "user");
  EXPECT_EQ(events[0]["fields"]["mode"], "manual");

  // The report goes out in the background with the daemon's counters.
  ASSERT_TRUE(desk_->AwaitCalls(standin::ReportDesk::kDisconnect, 1));
  auto body = desk_->Bodies(standin::ReportDesk::kDisconnect)[0];
  EXPECT_EQ(body["disconnect_reason"], "user");
  EXPECT_EQ(body["connection_id"], "conn-1");
  // The counters sent to the service are the ones the caller got, so both come from the same
  // daemon reply.
  EXPECT_EQ(body["bytes_sent"], out->Stats.BytesSent);
  // The queue file goes only after the service has taken the report, which can be a moment after
  // the desk counted the call.
  EXPECT_TRUE(Eventually([&] { return !Exists("pending-disconnects.json"); }));
  EXPECT_FALSE(app_->currentActiveConnection());
  EXPECT_EQ(AppTestPeer::progressPhase(*app_), "idle");
  EXPECT_NE(SupportLog().find("disconnect requested reason=tray-quit"), std::string::npos);
  EXPECT_NE(SupportLog().find("disconnect completed status=disconnected"), std::string::npos);
}

TEST_F(StopTest, ReleaseFailureAloneIsAWarning) {
  StartApp();
  ConnectDaemon();
  SetScenario(R"({"connectDelayMs":0,"faults":[{"method":"ApplyKillSwitch","code":"firewall","message":"rule busy"}]})");
  // The fault also hits this probe, so a wired release returns an error here. No error means the
  // call never reached the daemon, and the case would prove nothing.
  if (!base::Error(AppTestPeer::runs(*app_).ReleaseNetworkBlock(ctx_))) GTEST_SKIP() << "the network-block release is not wired here";
  auto out = app_->StopTunnel(ctx_, "user");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Status, "disconnected");
  EXPECT_NE(out->Warning.find("rule busy"), std::string::npos);
  // The warning must also reach the page, so its key is checked in the encoded output.
  EXPECT_NE(json::EncodeText(*out).find("\"warning\""), std::string::npos);
}

TEST_F(StopTest, NetworkChangedQueuesWithoutReplay) {
  StartApp();
  // Signed in on purpose: a missing session then cannot be the cause of the report staying in the
  // queue.
  SignIn();
  ConnectDaemon();
  AppTestPeer::setActiveConnection(*app_, Record("node-de-1", "conn-1"));
  auto out = app_->StopTunnel(ctx_, "network_changed");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE(out->pendingDisconnect);
  EXPECT_EQ(SupportLog().find("disconnect completed"), std::string::npos);
  app_.reset();  // waits for every control task
  // The App is gone and can send nothing more, so zero is final and not just early.
  EXPECT_EQ(desk_->Calls(standin::ReportDesk::kDisconnect), 0);
  // With the App gone, the queue is read from its file, which also shows that the report would
  // survive a restart.
  auto q = json::DecodeText<std::vector<PendingDisconnect>>(ReadData("pending-disconnects.json"));
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 1u);
  EXPECT_EQ((*q)[0].Request.DisconnectReason, "network_changed");
}

TEST_F(StopTest, FailedDaemonStopQueuesAZeroByteReport) {
  StartApp(appClock_);
  ConnectDaemon();
  AppTestPeer::setActiveConnection(*app_, Record("node-de-1", "conn-1"));
  // A phase other than idle, so the later check shows that the failed stop reset it.
  AppTestPeer::setProgressPhase(*app_, "probing");
  SetScenario(R"({"connectDelayMs":0,"faults":[{"method":"StopTunnel","code":"busy","message":"engine busy"}]})");
  // The tunnel never leaves "connected": the stop polls it until its own
  // deadline, on the App's clock, moved on whenever the stop waits.
  auto stop = std::async(std::launch::async, [&] { return app_->StopTunnel(ctx_, "user"); });
  while (stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // The clock moves only while something sleeps on it, by 250 ms a step, so the stop goes
    // through its polls one after another up to its deadline.
    if (appClock_.AwaitSleepers(1, std::chrono::milliseconds(20))) appClock_.Advance(std::chrono::milliseconds(250));
  }
  auto out = stop.get();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("\"kind\""), std::string::npos) << "mapped for the page";
  EXPECT_FALSE(app_->currentActiveConnection()) << "never put back";
  EXPECT_EQ(AppTestPeer::progressPhase(*app_), "idle");
  auto q = Queue();
  // The case never signs in, and the report is still in the queue to be looked at.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Request.BytesSent, 0);
  EXPECT_EQ(q[0].Request.BytesRecv, 0);
  EXPECT_EQ(q[0].Request.DisconnectReason, "user");
  EXPECT_NE(SupportLog().find("disconnect stop_tunnel_error="), std::string::npos);
}

TEST_F(StopTest, StopWithoutRecordStillStopsAndReportsNothing) {
  StartApp();
  ConnectDaemon();
  // Called below StopTunnel to pass a trigger and a reason of its own. There is no active
  // connection, so there is nothing to report, but the daemon must still stop.
  auto [out, err] = AppTestPeer::tunnelStop(*app_).Stop(ctx_, StopTrigger::kOrphanCleanup, DisconnectReason::kOther);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(out.pendingDisconnect);
  EXPECT_EQ(base::ToWire(daemon_->TunnelStatus()), "disconnected");
  EXPECT_TRUE(Queue().empty());
  auto events = JournalEvents("disconnect");
  ASSERT_EQ(events.size(), 1u);
  // Without a record the keys are missing from the journal line, not present with empty values.
  EXPECT_EQ(events[0].count("conn_id"), 0u);
  EXPECT_EQ(events[0]["fields"].count("mode"), 0u);
}

TEST_F(StopTest, OpenStallEpisodeStartsExactlyOneTrafficRefresh) {
  StartApp();
  SignIn();
  ConnectDaemon();
  const size_t before = TrafficStateFetches();
  EXPECT_EQ(before, 1u) << "the new session's refresh";
  // A time that is not zero marks an open stall; the stop must set it back to zero.
  AppTestPeer::setStallSince(*app_, base::Time::FromUnix(1767225000));
  ASSERT_TRUE(app_->StopTunnel(ctx_, "stalled"));
  EXPECT_TRUE(AppTestPeer::stallSince(*app_).IsZero());
  // The wait proves at least one refresh. The exact count is taken only after the App has ended
  // and cannot start another.
  ASSERT_TRUE(Eventually([&] { return TrafficStateFetches() >= before + 1; }));
  app_.reset();
  EXPECT_EQ(TrafficStateFetches(), before + 1);
}

TEST_F(StopTest, ShadowTrafficModeFetchesAFreshState) {
  StartApp();
  SignIn();
  apirecords::DisconnectResponse answer;
  answer.DisconnectTrafficMode = " SHADOW ";
  answer.TrafficState = apirecords::TrafficState{};
  answer.TrafficExceeded = true;
  StopTunnelOutput out;
  const size_t before = TrafficStateFetches();
  AppTestPeer::tunnelStop(*app_).ApplyResponse(ctx_, out, answer);
  EXPECT_TRUE(out.TrafficExceeded);
  // Checked without waiting, so the fetch has to be complete when ApplyResponse returns.
  EXPECT_EQ(TrafficStateFetches(), before + 1);

  answer.DisconnectTrafficMode = "authoritative";
  AppTestPeer::tunnelStop(*app_).ApplyResponse(ctx_, out, answer);
  EXPECT_EQ(TrafficStateFetches(), before + 1) << "the answer's own state is used";
}

TEST_F(StopTest, ReconcileDerivesTheEndOfALeftoverConnection) {
  // The first row sets a failed recovery and a recorded end reason together, and the failed
  // recovery wins. The second has the recorded reason alone. The third needs the system step among
  // the diagnostics.
  struct Row {
    const char* name;
    std::string scenario;  // daemon faults on GetStatus
    std::string endReason;
    const char* trigger;
    const char* reason;
  } rows[] = {
      {"recovery exhausted", R"([{"method":"GetStatus","result":{"status":"disconnected","recoveryResult":"failed"}}])",
       "quota_exceeded", "reconcile:recovery_exhausted", "stalled"},
      {"recorded end reason", "[]", "quota_exceeded", "reconcile:recorded_end_reason", "quota_exceeded"},
      {"system teardown",
       R"([{"method":"GetStatus","result":{"status":"disconnected","recoveryDiagnostics":[{"step":"engine"},{"step":"system"}]}}])",
       "", "reconcile:system_disconnect", "system_revoked"},
      {"nothing known", "[]", "", "reconcile:service_not_connected", "other"},
      {"daemon gone for the status", R"([{"method":"GetStatus","skip":1,"close":true}])", "",
       "reconcile:service_not_connected", "other"},
  };
  StartApp();
  SignIn();
  // Counts across the rows, because the desk keeps the reports of the earlier ones.
  int reports = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetScenario(R"({"connectDelayMs":0,"faults":)" + row.scenario + "}");
    ActiveConnection rec = Record("node-de-1", std::string("conn-") + row.name);
    rec.EndReason = row.endReason;
    AppTestPeer::updateActiveConnection(*app_, [](ActiveConnection&) {});
    {
      // Set without a replacement report: take any earlier record first.
      (void)AppTestPeer::takeActiveConnection(*app_);
      AppTestPeer::setActiveConnection(*app_, rec);
    }
    auto state = app_->ReconcileConnection(ctx_);
    ASSERT_TRUE(state) << state.error().Text();
    EXPECT_EQ(*state, "disconnected");
    EXPECT_FALSE(app_->currentActiveConnection());
    ASSERT_TRUE(desk_->AwaitCalls(standin::ReportDesk::kDisconnect, ++reports));
    // The wait above ends when this row's report has arrived, so the last body belongs to it.
    auto body = desk_->Bodies(standin::ReportDesk::kDisconnect).back();
    EXPECT_EQ(body["disconnect_reason"], row.reason);
    // The tunnel has ended and its counters are gone with it, so a reconciled report carries zero
    // bytes.
    EXPECT_EQ(body["bytes_sent"], 0);
    auto events = JournalEvents("disconnect");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["fields"]["trigger"], row.trigger);
  }
}

TEST_F(StopTest, ReconcileLeavesALiveTunnelAloneAndReplaysOtherwise) {
  StartApp();
  SignIn();
  ConnectDaemon();
  AppTestPeer::setActiveConnection(*app_, Record("node-de-1", "conn-1"));
  auto state = app_->ReconcileConnection(ctx_);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "connected");
  EXPECT_TRUE(app_->currentActiveConnection());

  ASSERT_TRUE(
      AppTestPeer::tunnelStop(*app_).Stop(ctx_, StopTrigger::kUser, DisconnectReason::kNetworkChanged).err.IsNil());
  ASSERT_EQ(Queue().size(), 1u);
  state = app_->ReconcileConnection(ctx_);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "disconnected");
  // The stop above took the record, so this one call is the queued report and not a new one. It is
  // checked at once, so the replay has to finish inside ReconcileConnection.
  EXPECT_EQ(desk_->Calls(standin::ReportDesk::kDisconnect), 1) << "the queue was replayed";
  EXPECT_TRUE(Queue().empty());
}

}  // namespace
}  // namespace tavro::desktop::testing
