// The tunnel stop alone: its hooks stand in for the daemon, the queue, the
// connection record and the background work, on a fake clock.
#include "desktop/stop/tunnel_stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// Runs TunnelStop with recording hooks in place of the daemon and the App. The fixture's fields
// steer the hooks: record_ is the connection to take, stopErr_ and releaseErr_ make the daemon
// stop or the block release fail, and state_ is what the connection state reads as. A case sets
// them, builds a TunnelStop from Options(), makes one call and then reads the steps, reports,
// journal records and log lines kept in Recorder. The background and control hooks run their task
// before they return, so its effects are recorded by then and no case has to wait.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> steps;
  std::vector<apirecords::DisconnectRequest> queued;
  std::vector<apirecords::DisconnectRequest> reported;
  std::vector<logging::Record> journal;
  std::vector<std::string> logs;
  void Step(const std::string& s) {
    std::lock_guard lock(mu);
    steps.push_back(s);
  }
};

class TunnelStopTest : public ::testing::Test {
 protected:
  // The start is the fake clock's present time, so a report's duration is exactly what a case
  // advances afterwards.
  ActiveConnection Record() const {
    ActiveConnection r;
    r.NodeID = "node-de-1";
    r.ConnectionID = "conn-1";
    r.DeviceID = "dev-1";
    r.RequestID = "req-1";
    r.AutoPool = "pool-eu";
    r.StartedAt = base::Time::FromSys(clock_.Now());
    return r;
  }

  // The hooks capture the fixture and read its fields when called, so a case may still change a
  // failure or a state after this returns.
  TunnelStopOptions Options() {
    TunnelStopOptions o;
    o.clock = &clock_;
    o.cancelRuns = [this] { rec_.Step("cancel"); };
    o.resetProgress = [this] { rec_.Step("progress"); };
    o.releaseNetworkBlock = [this](const base::Context&) {
      rec_.Step("release");
      return releaseErr_;
    };
    o.background = [this](std::function<void(const base::Context&)> task) {
      // Refusing leaves the task unrun, and the caller then has to do the work itself. The inline
      // row of the bound stop case covers this: the release must still be recorded.
      if (!takeBackground_) return false;
      task(base::Background());
      return true;
    };
    o.controlTask = [this](std::function<void(const base::Context&)> task) {
      rec_.Step("control");
      task(base::Background());
    };
    o.takeConnection = [this] {
      std::optional<ActiveConnection> out;
      // The swap empties record_, so a connection can be taken only once. A second taker gets
      // nothing and cannot report it again.
      std::swap(out, record_);
      return out;
    };
    o.stopAttempt = [this](const base::Context&, const std::string& trigger) -> base::Result<ipc::StopTunnelResult> {
      // Noted before the error is looked at, so a failing stop leaves its step too.
      rec_.Step("stop:" + trigger);
      if (stopErr_) return base::Fail(stopErr_);
      ipc::StopTunnelResult r;
      r.status = ipc::StatusValue(ipc::Status::kDisconnected);
      r.stats.bytes_sent = 100;
      r.stats.bytes_recv = 200;
      return r;
    };
    o.connectionState = [this](const base::Context&) -> base::Result<ConnectionStateValue> { return state_; };
    // The empty status gives no cause for the end of a connection, so Reconcile has to use its
    // fallback reason.
    o.daemonStatus = [](const base::Context&) -> base::Result<ipc::StatusResult> { return ipc::StatusResult{}; };
    o.stallOpen = [this] { return stallOpen_; };
    o.resetStall = [this] { rec_.Step("stall-reset"); };
    o.fetchTraffic = [this](const base::Context&) -> base::Result<apirecords::TrafficState> {
      rec_.Step("fetch-traffic");
      return apirecords::TrafficState{};
    };
    o.applyTraffic = [this](const std::optional<apirecords::TrafficState>&) { rec_.Step("apply-traffic"); };
    o.enqueue = [this](const apirecords::DisconnectRequest& r) { rec_.queued.push_back(r); };
    o.replay = [this](const base::Context&) {
      rec_.Step("replay");
      return DisconnectReplay{};
    };
    o.reportWithQueue = [this](const base::Context&, const apirecords::DisconnectRequest& r) {
      // Kept apart from queued, so a case can tell a report handed over directly from one put in
      // the queue by enqueue.
      rec_.reported.push_back(r);
      return DisconnectReplay{};
    };
    o.networkType = [] { return std::string("wifi"); };
    o.diagnosticLog = [this](const std::string& line) { rec_.logs.push_back(line); };
    o.journal = [this](const logging::Record& r) { rec_.journal.push_back(r); };
    return o;
  }

  bool HasStep(const std::string& s) { return std::find(rec_.steps.begin(), rec_.steps.end(), s) != rec_.steps.end(); }

  base::FakeClock clock_;
  Recorder rec_;
  std::optional<ActiveConnection> record_;
  base::Error stopErr_;
  base::Error releaseErr_;
  bool takeBackground_ = true;
  bool stallOpen_ = false;
  ConnectionStateValue state_ = ConnectionState::kDisconnected;
};

TEST_F(TunnelStopTest, AStoppedConnectionIsReportedThroughTheQueueWithItsCountersAndJournalled) {
  record_ = Record();
  clock_.Advance(42s);
  TunnelStop stop(Options());
  // The trigger says who asked and the reason says why. They differ here so that the journal check
  // below shows each in its own field.
  auto [out, err] = stop.Stop(base::Background(), StopTrigger::kUser, DisconnectReason::kStalled);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.Status, "disconnected");
  EXPECT_EQ(out.Stats.BytesSent, 100u);
  EXPECT_EQ(out.Stats.BytesRecv, 200u);
  ASSERT_EQ(rec_.queued.size(), 1u);
  const auto& r = rec_.queued[0];
  EXPECT_EQ(r.ConnectionID, "conn-1");
  EXPECT_EQ(r.BytesSent, 100);
  // The record was made at clock time zero of this case and the clock then moved 42 s.
  EXPECT_EQ(r.Duration, 42);
  EXPECT_EQ(r.DisconnectReason, "stalled");
  EXPECT_EQ(r.NetworkType, "wifi");
  ASSERT_TRUE(out.pendingDisconnect);
  // The queued report and the one given to the caller must carry the same event ID, since they
  // describe one disconnect.
  EXPECT_EQ(out.pendingDisconnect->DisconnectEventID, r.DisconnectEventID);
  EXPECT_TRUE(HasStep("stall-reset"));
  EXPECT_TRUE(HasStep("replay")) << "the queue is replayed in a control task";

  ASSERT_EQ(rec_.journal.size(), 1u);
  EXPECT_EQ(rec_.journal[0].Event, "disconnect");
  EXPECT_EQ(rec_.journal[0].ConnID, "conn-1");
  EXPECT_EQ((*rec_.journal[0].Fields)["trigger"], "user");
  EXPECT_EQ((*rec_.journal[0].Fields)["disconnect_reason"], "stalled");
  EXPECT_EQ((*rec_.journal[0].Fields)["mode"], "auto");
}

TEST_F(TunnelStopTest, ANetworkChangeKeepsTheReportQueuedAndAFailedDaemonStopQueuesItWithoutCounters) {
  record_ = Record();
  {
    TunnelStop stop(Options());
    auto [out, err] =
        stop.Stop(base::Background(), StopTriggerValue::FromText("network"), DisconnectReason::kNetworkChanged);
    ASSERT_FALSE(err);
    EXPECT_EQ(rec_.queued.size(), 1u);
    EXPECT_FALSE(HasStep("replay")) << "the report waits for the next replay";
    EXPECT_FALSE(out.pendingDisconnect);
  }
  // Only the reports are cleared. The steps of the first stop stay, so they prove nothing about
  // the second.
  rec_.queued.clear();
  record_ = Record();
  stopErr_ = base::Error::New("daemon gone");
  TunnelStop stop(Options());
  // The output comes back together with the error: a failed stop still takes the record and still
  // hands its report to the caller.
  auto [out, err] = stop.Stop(base::Background(), StopTrigger::kUser, DisconnectReason::kUser);
  EXPECT_EQ(err.Text(), "daemon gone");
  ASSERT_EQ(rec_.queued.size(), 1u);
  // No counters came from the daemon, so the report carries zero and not the 100 bytes of a good
  // stop.
  EXPECT_EQ(rec_.queued[0].BytesSent, 0);
  ASSERT_TRUE(out.pendingDisconnect);
  EXPECT_EQ(out.pendingDisconnect->DisconnectEventID, rec_.queued[0].DisconnectEventID);
}

TEST_F(TunnelStopTest, TheBoundStopReleasesTheBlockBesideTheStopAndAFailedReleaseIsOnlyAWarning) {
  struct Case {
    const char* name;
    bool takeBackground;
    bool releaseFails;
    bool stopFails;
  };
  // The rows cover both ways of running the release, then its failure with a good and with a
  // failed stop.
  for (const Case c : {Case{"background", true, false, false}, Case{"inline", false, false, false},
                       Case{"release fails", true, true, false}, Case{"both fail", true, true, true}}) {
    SCOPED_TRACE(c.name);
    rec_.steps.clear();
    takeBackground_ = c.takeBackground;
    releaseErr_ = c.releaseFails ? base::Error::New("block stuck") : base::Error();
    stopErr_ = c.stopFails ? base::Error::New("daemon gone") : base::Error();
    TunnelStop stop(Options());
    auto out = stop.StopAll(base::Background(), " Tray-Quit ");
    // Cancelling the runs and resetting the progress come first, in this order. The release and
    // the stop run beside each other, so they are looked up without a position.
    EXPECT_EQ(rec_.steps.at(0), "cancel");
    EXPECT_EQ(rec_.steps.at(1), "progress");
    EXPECT_TRUE(HasStep("release"));
    EXPECT_TRUE(HasStep("stop: Tray-Quit ")) << "the trigger goes to the daemon as given";
    if (c.stopFails) {
      ASSERT_FALSE(out);
      // When the stop fails as well, both texts are joined in the error, so the release failure is
      // not lost with the warning.
      EXPECT_NE(out.error().Text().find("daemon gone"), std::string::npos);
      EXPECT_NE(out.error().Text().find("block stuck"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->Warning, c.releaseFails ? "network block release failed: block stuck" : "");
  }
}

TEST_F(TunnelStopTest, AnOpenStallRefreshesTheTrafficAfterTheStop) {
  // No record is set: the refresh depends on the open stall alone and not on a connection to
  // report.
  stallOpen_ = true;
  TunnelStop stop(Options());
  ASSERT_TRUE(stop.StopAll(base::Background(), "user"));
  EXPECT_TRUE(HasStep("fetch-traffic"));
  EXPECT_TRUE(HasStep("apply-traffic"));
}

TEST_F(TunnelStopTest, ReconcileReportsALostConnectionOnlyWhenNoTunnelRuns) {
  // Each of these states counts as a running tunnel, so the record must be neither taken nor
  // reported.
  for (ConnectionState s : {ConnectionState::kConnected, ConnectionState::kConnecting, ConnectionState::kRecovering}) {
    record_ = Record();
    state_ = s;
    TunnelStop stop(Options());
    auto text = stop.Reconcile(base::Background());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, base::ToWire(s));
    EXPECT_TRUE(record_) << "a running tunnel keeps its record";
  }
  state_ = ConnectionState::kDisconnected;
  TunnelStop stop(Options());
  auto text = stop.Reconcile(base::Background());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "disconnected");
  EXPECT_FALSE(record_);
  ASSERT_EQ(rec_.reported.size(), 1u);
  // Neither the record nor the empty daemon status explains the end, so the reason is other and
  // the trigger names only the missing connection.
  EXPECT_EQ(rec_.reported[0].DisconnectReason, "other");
  ASSERT_EQ(rec_.journal.size(), 1u);
  EXPECT_EQ((*rec_.journal[0].Fields)["trigger"], "reconcile:service_not_connected");
  EXPECT_TRUE(HasStep("replay"));
}

TEST_F(TunnelStopTest, TheAnswerOfAReportUpdatesTheTrafficFetchingItWhenTheAnswerIsNotAuthoritative) {
  struct Case {
    const char* mode;
    bool withState;
    bool fetches;
  };
  for (const Case c :
       {Case{"", true, false}, Case{"", false, true}, Case{" Shadow", true, true}, Case{"ignore", true, true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.withState ? " with state" : " without state"));
    rec_.steps.clear();
    TunnelStop stop(Options());
    apirecords::DisconnectResponse answer;
    answer.DisconnectTrafficMode = c.mode;
    if (c.withState) answer.TrafficState = apirecords::TrafficState{};
    // Set in every row, since the flag must reach the output whatever the mode is.
    answer.TrafficExceeded = true;
    StopTunnelOutput out;
    stop.ApplyResponse(base::Background(), out, answer);
    EXPECT_TRUE(out.TrafficExceeded);
    EXPECT_EQ(HasStep("fetch-traffic"), c.fetches);
    EXPECT_TRUE(HasStep("apply-traffic"));
  }
}

}  // namespace
}  // namespace tavro::desktop
