// The tunnel truth of a whole App against the stand-in daemon on a fake
// clock: the status mapping and its 15 s freshness, the orphan check, the
// path confirmation and the settlement of a tunnel the daemon lost.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "desktop/stores/active_connection_store.h"
#include "desktop/service_env.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/run_lock.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/stores/disconnect_queue.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using daemon_fixture::AppWithDaemon;

// The default scenario sets the connect delay to 0, so tests that don't study connecting reach a
// running tunnel quickly. A test that injects faults passes a whole scenario of its own, which
// replaces this one rather than adding to it.
AppWithDaemon::Options opts(std::string scenario = R"({"connectDelayMs":0})") {
  AppWithDaemon::Options o;
  o.scenario = std::move(scenario);
  return o;
}

// An empty attemptState leaves the attempt unset, which is not the same as an attempt with an
// empty state: the mapping table needs "failed" both with and without attempt evidence.
ipc::StatusResult statusOf(const std::string& s, bool recovering = false, const std::string& attemptState = "") {
  ipc::StatusResult r;
  r.status = ipc::StatusValue::FromText(s);
  r.recovering = recovering;
  if (!attemptState.empty()) {
    r.attempt = ipc::TunnelAttemptEvidence{};
    r.attempt->state = attemptState;
  }
  return r;
}

// Only the connection id varies, so a test that puts two reports in play can tell them apart.
// StartedAt is a fixed instant and does not follow the fixture's fake clock.
ActiveConnection record(const std::string& id = "conn-1") {
  ActiveConnection r;
  r.NodeID = "node-1";
  r.ConnectionID = id;
  r.RequestID = "req-1";
  r.StartedAt = base::Time::FromUnix(1767225000);
  return r;
}

// A journal that can't be read comes back as empty text, so an expected entry then shows up as a
// count of 0 in the caller's check.
std::string journalOf(AppWithDaemon& fx) {
  auto t = base::ReadFile(fx.dir().File("logs/diagnostics.jsonl"));
  return t ? *t : std::string();
}

// Starts a tunnel straight through the daemon client, past the app's own connect, so the app holds
// no active connection for it. That is what makes it an orphan in the checks below. An ASSERT that
// fails here leaves only this helper; the calling test runs on with the failure recorded.
void startDaemonTunnel(AppWithDaemon& fx) {
  ipc::StartTunnelParams p;
  p.config_json = "{}";
  p.node_id = "left-behind";
  p.allow_lan = false;
  ASSERT_TRUE(fx.app().daemon().StartTunnel(base::Background(), p));
  // The start call's success is not taken as a running tunnel: the status is polled until it says
  // connected, and a read that fails counts as not yet.
  ASSERT_TRUE(Eventually([&] {
    auto s = fx.app().daemon().GetStatus(base::Background());
    return s && s->status == ipc::Status::kConnected;
  }));
}

// The system state follows the daemon's status alone, while the app state also depends on whether
// a connection record is held. A failed status still counts as a present tunnel while its attempt
// is connecting; with a failed attempt, or none, it counts as absent.
TEST(TunnelTruth, MappingTable) {
  struct Case {
    const char* name;
    ipc::StatusResult status;
    const char* sys;
    const char* app;         // with an active record
    // Without a record, connecting and disconnecting still show through, but connected and
    // recovering read as disconnected, since the app has no connection of its own to show.
    const char* appNoRecord;
  } cases[] = {
      {"recovering", statusOf("disconnected", true), "present", "reasserting", "disconnected"},
      {"connected", statusOf("connected"), "present", "connected", "disconnected"},
      {"connecting", statusOf("connecting"), "present", "connecting", "connecting"},
      {"disconnecting", statusOf("disconnecting"), "present", "disconnecting", "disconnecting"},
      {"failed, attempt connecting", statusOf("failed", false, "connecting"), "present", "reasserting", "disconnected"},
      {"failed, attempt failed", statusOf("failed", false, "failed"), "absent", "disconnected", "disconnected"},
      {"failed, no attempt", statusOf("failed"), "absent", "disconnected", "disconnected"},
      {"disconnected", statusOf("disconnected"), "absent", "disconnected", "disconnected"},
  };
  AppWithDaemon fx(opts());
  App& app = fx.app();
  // Before the first Observe there is no status to judge by, and the answer is unknown rather than
  // absent.
  EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).SystemState()), "unknown");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppTestPeer::truth(app).Observe(c.status);
    EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).SystemState()), c.sys);
    // The state without a record has to be read before the record is set. One App serves all rows,
    // so the record is taken out again at the end of each row, or the next row would start with
    // it.
    EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).AppState()), c.appNoRecord);
    AppTestPeer::setActiveConnection(app, record());
    EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).AppState()), c.app);
    (void)AppTestPeer::takeActiveConnection(app);
  }
}

// The limit is inclusive: a status exactly 15 s old still counts, and one of 15.001 s no longer
// does.
TEST(TunnelTruth, TrustedFor15Seconds) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  AppTestPeer::truth(app).Observe(statusOf("connecting"));
  fx.clock().Advance(15s);
  EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).SystemState()), "present");
  EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).AppState()), "connecting");
  fx.clock().Advance(1ms);
  EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).SystemState()), "unknown");
  EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).AppState()), "disconnected");
  // Once the status is stale, the record alone decides: connected while one is held, disconnected
  // without one. A silent daemon therefore doesn't make a held connection look lost.
  AppTestPeer::setActiveConnection(app, record());
  EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).AppState()), "connected");
}

// Both kinds of skip must come before any status read, so the GetStatus count is compared around
// each call as well as the answer.
TEST(OrphanCheck, ThrottledAndBusyChecksAskNothing) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  EXPECT_EQ(base::ToWire(app.CheckOrphanTunnel(base::Background(), "home").State), "none");
  const size_t asked = fx.Count("GetStatus");
  fx.clock().Advance(5s);
  // A second check from "home" 5 s after the first is throttled. The "cold_start" check at the
  // same instant goes through, so the throttle depends on the source named by the caller.
  EXPECT_EQ(base::ToWire(app.CheckOrphanTunnel(base::Background(), "home").State), "skipped");
  EXPECT_EQ(fx.Count("GetStatus"), asked);
  EXPECT_EQ(base::ToWire(app.CheckOrphanTunnel(base::Background(), "cold_start").State), "none");
  EXPECT_GT(fx.Count("GetStatus"), asked);

  // The phase alone marks the app as busy here; no tunnel is started and no lock is taken.
  AppTestPeer::progress(app).Set([](ConnectProgress& p) { p.Phase = ConnectPhase::kConnecting; });
  const size_t before = fx.Count("GetStatus");
  EXPECT_EQ(base::ToWire(app.CheckOrphanTunnel(base::Background(), "retry").State), "skipped");
  EXPECT_EQ(fx.Count("GetStatus"), before);
}

// The stop happens whoever the candidate belongs to; ownership decides only whether a disconnect
// report is sent for it. Both rows therefore share the checks on the stop and on the cleared
// candidate, and differ in the reports and the journaled settlement.
TEST(OrphanCheck, CleansATunnelTheDaemonAlreadyRunsAndReportsOnlyTheUsersCandidate) {
  struct Case {
    const char* name;
    bool sameUser;
    const char* settlement;
  } cases[] = {
      {"the signed-in user's candidate", true, "submitted"},
      {"another account's candidate", false, "user_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceEnv env(R"({"connectDelayMs":0})");
    App& app = env.app();
    ASSERT_TRUE(app.EnsureSession(base::Background()));
    // The candidate file below must carry this exact id to count as the user's own, so it is read
    // from the live session instead of being written as a constant.
    const std::string user = AppTestPeer::session(app).Current().UserID;
    ASSERT_FALSE(user.empty());
    startDaemonTunnel(*env.fx);
    // A report an earlier stop left in the queue goes out either way.
    AppTestPeer::disconnectQueue(app).Enqueue(AppTestPeer::tunnelStop(app).Report(record("queued-1"), 0, 0, "user"));
    // The node id matches the one startDaemonTunnel uses, so the candidate describes the tunnel
    // that is running. WriteFileInPlace returns an error on failure, hence ASSERT_FALSE for
    // success.
    ASSERT_FALSE(base::WriteFileInPlace(
        env.fx->dir().File("orphan-candidate.json"),
        R"({"connectionId":"c-9","requestId":"r-9","nodeId":"left-behind","deviceId":"d-9","userId":")" +
            (c.sameUser ? user : std::string("someone-else")) + R"(","startedAt":"2026-12-31T09:00:00Z"})"));

    EXPECT_EQ(base::ToWire(app.CheckOrphanTunnel(base::Background(), "cold_start").State), "cleaned");
    EXPECT_NE(env.fx->Last("StopTunnel").find("orphan_tunnel_cleanup"), std::string::npos);
    EXPECT_EQ(app.daemon().GetStatus(base::Background())->status, ipc::Status::kDisconnected);
    EXPECT_EQ(base::ToWire(AppTestPeer::truth(app).SystemState()), "absent");
    // The candidate is used up even on a user mismatch, so a later check can't settle the same
    // tunnel again.
    EXPECT_FALSE(AppTestPeer::connection(app).LoadOrphanCandidate());
    std::vector<json::Value> reports;
    for (const auto& q : env.requestsTo("/client/disconnect")) {
      auto body = json::Parse(q.body);
      ASSERT_TRUE(body);
      reports.push_back(*body);
    }
    // The queued report goes out in both rows, and the orphan's adds a second only for the
    // signed-in user: 2 against 1. It is an ASSERT because the lines below index into the vector.
    ASSERT_EQ(reports.size(), c.sameUser ? 2u : 1u);
    // Oldest first: the queued report, then the orphan's.
    EXPECT_EQ(reports[0]["connection_id"], "queued-1");
    if (c.sameUser) {
      EXPECT_EQ(reports[1]["connection_id"], "c-9");
      EXPECT_EQ(reports[1]["request_id"], "r-9");
      EXPECT_EQ(reports[1]["node_id"], "left-behind");
      EXPECT_EQ(reports[1]["device_id"], "d-9");
      EXPECT_EQ(reports[1]["disconnect_reason"], "other");
      EXPECT_EQ(reports[1]["bytes_sent"], 0);
    }
    // Reports sent must also leave the queue, or the next flush would send them again.
    auto pending = AppTestPeer::disconnectQueue(app).Reports();
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
    const std::string j = journalOf(*env.fx);
    // The searched text includes the JSON quotes, so "cleaned" matches only as a whole value and
    // not as part of a longer word. Each count is exactly 1: one detection, one settlement and one
    // outcome per check.
    EXPECT_EQ(daemon_fixture::CountOf(j, "\"orphan_tunnel_detected\""), 1u) << j;
    EXPECT_EQ(daemon_fixture::CountOf(j, "\"" + std::string(c.settlement) + "\""), 1u) << j;
    EXPECT_EQ(daemon_fixture::CountOf(j, "\"cleaned\""), 1u) << j;
  }
}

TEST(OrphanCheck, ConnectInProgressKeepsTheNewTunnel) {
  AppWithDaemon fx(opts());
  startDaemonTunnel(fx);
  // A connect holds the connect-run lock through its staged checks.
  auto guard = AppTestPeer::runs(fx.app()).Lock().TryLock();
  // The guard has to stay in scope until the check returns. This is the same kind of recordless
  // tunnel the other tests see cleaned, so the held lock is what keeps it from being stopped.
  ASSERT_TRUE(guard);
  EXPECT_EQ(base::ToWire(fx.app().CheckOrphanTunnel(base::Background(), "cold_start").State), "skipped");
  EXPECT_EQ(fx.Count("StopTunnel"), 0u);
}

// Each row ends without a StopTunnel, for a different reason: nothing to stop, a tunnel already on
// its way down, a tunnel the client owns, or a daemon that gives no answer.
TEST(OrphanCheck, AnswersWithoutAStop) {
  struct Case {
    const char* name;
    std::string scenario;
    bool held;  // the client holds a connection record
    const char* want;
    // The candidate is dropped only when the daemon says that no tunnel is left. While one is
    // going down, is the client's own, or can't be ruled out, the file stays for a later check.
    bool candidateKept;
  } cases[] = {
      {"no tunnel", R"({"faults":[{"method":"GetStatus","result":{"status":"disconnected"}}]})", false, "none",
       false},
      {"an ended attempt", R"({"faults":[{"method":"GetStatus","result":{"status":"failed","attempt":{"state":"failed"}}}]})",
       false, "none", false},
      {"a tunnel going down", R"({"faults":[{"method":"GetStatus","result":{"status":"disconnecting"}}]})", false,
       "none", true},
      {"the client's own tunnel", R"({"faults":[{"method":"GetStatus","result":{"status":"connected"}}]})", true,
       "none", true},
      {"daemon unreachable", R"({"faults":[{"method":"GetStatus","code":"internal","message":"down"}]})", false,
       "unknown", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppWithDaemon fx(opts(c.scenario));
    if (c.held) AppTestPeer::setActiveConnection(fx.app(), record());
    const std::string candidate = fx.dir().File("orphan-candidate.json");
    ASSERT_FALSE(base::WriteFileInPlace(candidate, R"({"nodeId":"left-behind","userId":"u-1","connectionId":"c-9"})"));
    OrphanTunnelOutput out;
    // One move of the clock covers each 500 ms pause between status reads.
    fx.Driven([&] { out = fx.app().CheckOrphanTunnel(base::Background(), "cold_start"); }, 500ms);
    EXPECT_EQ(base::ToWire(out.State), c.want);
    EXPECT_EQ(base::FileExists(candidate), c.candidateKept);
    EXPECT_EQ(fx.Count("StopTunnel"), 0u);
    // One readable answer settles the check at once. Failing reads are made three times in all,
    // with two pauses of 500 ms between them, before the state is given as unknown.
    EXPECT_EQ(fx.Count("GetStatus"), std::string(c.want) == "unknown" ? 3u : 1u);
  }
}

// The id for the stop has to come from the status the check has just read, not from the attempt
// the client remembers. The two are made to differ here, so the request text shows which one was
// used.
TEST(OrphanCheck, TheStopNamesTheAttemptTheCheckFound) {
  AppWithDaemon fx(opts());
  startDaemonTunnel(fx);
  // An attempt id the client kept from a tunnel of its own that is gone.
  AppTestPeer::attempt(fx.app()).Set("attempt-earlier", 0);
  OrphanTunnelOutput out;
  fx.Driven([&] { out = fx.app().CheckOrphanTunnel(base::Background(), "cold_start"); });
  EXPECT_EQ(base::ToWire(out.State), "cleaned");
  EXPECT_NE(fx.Last("StopTunnel").find("\"attempt_id\":\"attempt-1\""), std::string::npos)
      << fx.Last("StopTunnel");
}

TEST(OrphanCheck, AUsersConnectWaitsForTheOrphanStop) {
  // The 300 ms delay keeps the stop open long enough for this thread to find the lock held.
  ServiceEnv env(R"({"connectDelayMs":0,"faults":[{"method":"StopTunnel","delayMs":300}]})");
  App& app = env.app();
  startDaemonTunnel(*env.fx);
  std::string state;
  // The check returns only once its stop is done, so it runs on its own thread. It writes state,
  // which this thread may read only after the join.
  std::thread check([&] { state = std::string(base::ToWire(app.CheckOrphanTunnel(base::Background(), "cold_start").State)); });
  // The check holds the connect-run lock while its stop runs.
  ASSERT_TRUE(Eventually([&] { return env.fx->Count("StopTunnel") > 0; }));
  // A refused TryLock shows that the lock is held now; the Lock call after it must then wait for
  // the check to finish and succeed, not give up as busy.
  EXPECT_FALSE(AppTestPeer::runs(app).Lock().TryLock());
  auto waited = AppTestPeer::runs(app).Lock().Lock(base::Background(), AppTestPeer::runs(app).Epoch(), true, false);
  check.join();
  EXPECT_TRUE(waited) << waited.error().Text();
  EXPECT_EQ(state, "cleaned");
}

// A failed cleanup must lose nothing: the candidate stays on disk with its ids intact, so a later
// retry can still stop the tunnel.
TEST(OrphanCheck, FailedStopKeepsTheCandidateAndRetryStopsAgain) {
  // The fault is set to repeat 100 times, so further stop calls within the same check are refused
  // too and it can't succeed on a second try.
  AppWithDaemon fx(opts(R"({"connectDelayMs":0,"faults":[{"method":"StopTunnel","times":100,"fail":true,)"
                        R"("code":"internal","message":"stop refused"}]})"));
  startDaemonTunnel(fx);
  const std::string candidate = fx.dir().File("orphan-candidate.json");
  const std::string text = R"({"nodeId":"left-behind","userId":"u-1","connectionId":"c-9"})";
  ASSERT_FALSE(base::WriteFileInPlace(candidate, text));
  OrphanTunnelOutput out;
  fx.Driven([&] { out = fx.app().CheckOrphanTunnel(base::Background(), "cold_start"); });
  EXPECT_EQ(base::ToWire(out.State), "failed");
  auto kept = AppTestPeer::connection(fx.app()).LoadOrphanCandidate();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->NodeID, "left-behind");
  EXPECT_EQ(kept->ConnectionID, "c-9");
  EXPECT_EQ(kept->UserID, "u-1");

  // The new scenario has no StopTunnel fault, so the retry meets a daemon that accepts the stop,
  // while the tunnel from before is still up.
  fx.daemon().SetScenario(daemon_fixture::ScenarioFrom(fx.dir(), R"({"connectDelayMs":0})"));
  // The first check has already sent stops, so the retry is proved by a rise over this count and
  // not by a count above 0.
  const size_t stops = fx.Count("StopTunnel");
  // The failed stop's transition has settled.
  fx.clock().Advance(TunnelTransition::kSettle + 1ms);
  fx.Driven([&] { out = fx.app().CheckOrphanTunnel(base::Background(), "retry"); });
  EXPECT_EQ(base::ToWire(out.State), "cleaned");
  EXPECT_GT(fx.Count("StopTunnel"), stops);
}

// A last good probe up to 30 s old is accepted as it is; at 31 s the path is probed again, and
// passed and checked together decide the answer. An unchecked result is skipped even when it says
// passed.
TEST(ConfirmTunnelPath, FreshAt30SecondsProbesAt31) {
  struct Case {
    const char* name;
    base::Duration age;
    const char* probe;  // the ProbeTunnel result, or "" for none
    const char* want;
    bool probed;
  } cases[] = {
      {"fresh at 30 s", 30s, "", "fresh", false},
      {"probe at 31 s", 31s, R"({"passed":true,"checked":true})", "confirmed", true},
      {"not checked", 31s, R"({"passed":true,"checked":false})", "skipped", true},
      {"probe fails", 31s, R"({"passed":false,"checked":true})", "failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppWithDaemon fx(opts());
    // The age is taken back from the fixture's clock, and that clock isn't moved afterwards, so a
    // row of 31 s is judged at exactly 31 s.
    const base::Time okAt = base::Time::FromSys(fx.clock().Now()).Add(-c.age);
    std::string sc = R"({"connectDelayMs":0,"faults":[{"method":"GetStatus","times":10,"result":)"
                     R"({"status":"connected","lastProbeOkAt":")" +
                     base::FormatRFC3339Nano(okAt) + R"("}})";
    // Only rows that expect a probe get a ProbeTunnel answer. The fresh row leaves it out, since
    // no such call should come.
    if (*c.probe) sc += std::string(R"(,{"method":"ProbeTunnel","times":10,"result":)") + c.probe + "}";
    sc += "]}";
    fx.daemon().SetScenario(daemon_fixture::ScenarioFrom(fx.dir(), sc));
    AppTestPeer::setActiveConnection(fx.app(), record());
    EXPECT_EQ(base::ToWire(fx.app().ConfirmTunnelPath(base::Background(), "home").State), c.want);
    EXPECT_EQ(fx.Count("ProbeTunnel") > 0, c.probed);
    // Of the four answers only failed is journaled; skipped leaves no entry, as an unchecked probe
    // says nothing about the path.
    EXPECT_EQ(daemon_fixture::CountOf(journalOf(fx), "\"foreground_confirm_failed\""),
              std::string(c.want) == "failed" ? 1u : 0u);
  }
}

// Seeing the tunnel vanish only starts the settlement. It then asks the daemon itself and picks
// the reason in order: exhausted recovery comes before the record's own end reason, and "other" is
// left when nothing else explains the drop.
TEST(RemovedTunnel, DaemonGoingIdleSettlesTheRecordOnceWithItsEndReason) {
  struct Case {
    const char* name;
    // This is the answer to the settlement's own GetStatus, apart from the statuses the test
    // passes to Observe. An attempt id or a running recovery in it means the daemon isn't idle, so
    // the record stays.
    const char* idleStatus;
    const char* recordedEnd;
    const char* reason;  // "" : nothing is settled
    const char* trigger;
  } cases[] = {
      {"idle, nothing recorded", R"({"status":"disconnected"})", "", "other", "service-removed:service_not_connected"},
      {"idle with a recorded end reason", R"({"status":"disconnected"})", "quota_exceeded", "quota_exceeded",
       "service-removed:recorded_end_reason"},
      {"exhausted recovery wins over the recorded reason", R"({"status":"disconnected","recoveryResult":"failed"})",
       "quota_exceeded", "stalled", "service-removed:recovery_exhausted"},
      {"the system took it down", R"({"status":"disconnected","recoveryDiagnostics":[{"step":"system"}]})", "",
       "system_revoked", "service-removed:system_disconnect"},
      {"attempt id still set", R"({"status":"disconnected","attempt_id":"attempt-1"})", "", "", ""},
      {"still recovering", R"({"status":"disconnected","recovering":true})", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceEnv env(std::string(R"({"faults":[{"method":"GetStatus","times":100,"result":)") + c.idleStatus + "}]}");
    App& app = env.app();
    ASSERT_TRUE(app.EnsureSession(base::Background()));
    ActiveConnection r = record();
    r.EndReason = c.recordedEnd;
    AppTestPeer::setActiveConnection(app, r);
    // Removal is a change, not a state: connected first makes the tunnel present, and disconnected
    // then makes it absent. The second status alone would have nothing to remove.
    AppTestPeer::truth(app).Observe(statusOf("connected"));
    AppTestPeer::truth(app).Observe(statusOf("disconnected"));
    // The support log notes the removal in every row, including those where the settlement then
    // leaves the record alone.
    EXPECT_NE(env.fx->SupportLog().find("tunnel removed source=service_removed"), std::string::npos);
    if (!*c.reason) {
      // The settlement asked the daemon and left the record.
      EXPECT_TRUE(Eventually([&] { return env.fx->Count("GetStatus") > 0; }));
      (void)app.ServiceShutdown();
      EXPECT_TRUE(app.currentActiveConnection());
      EXPECT_TRUE(env.requestsTo("/client/disconnect").empty());
      continue;
    }
    // The report is sent in the background after Observe, so the test waits for it to arrive
    // before looking at the record.
    ASSERT_TRUE(Eventually([&] { return !env.requestsTo("/client/disconnect").empty(); }));
    EXPECT_FALSE(app.currentActiveConnection());
    // The tunnel vanishing again finds no record: nothing more is reported.
    AppTestPeer::truth(app).Observe(statusOf("connected"));
    AppTestPeer::truth(app).Observe(statusOf("disconnected"));
    (void)app.ServiceShutdown();
    const auto reports = env.requestsTo("/client/disconnect");
    // Exactly one report, although the tunnel vanished twice: the first settlement took the
    // record, which is what guards against a second.
    ASSERT_EQ(reports.size(), 1u);
    auto body = json::Parse(reports[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["connection_id"], "conn-1");
    EXPECT_EQ((*body)["disconnect_reason"], c.reason);
    EXPECT_EQ((*body)["bytes_recv"], 0);
    const std::string j = journalOf(*env.fx);
    EXPECT_EQ(daemon_fixture::CountOf(j, "\"trigger\":\"" + std::string(c.trigger) + "\""), 1u) << j;
  }
}

// The same drop from present to absent is logged under another source when the client asked for
// it, and the removal settlement must stay out of it.
TEST(RemovedTunnel, TheClientsOwnStopDropsAsAppStopAndSettlesNothing) {
  AppWithDaemon fx(opts());
  startDaemonTunnel(fx);
  App& app = fx.app();
  AppTestPeer::setActiveConnection(app, record());
  AppTestPeer::truth(app).Observe(statusOf("connected"));
  fx.Driven([&] { ASSERT_TRUE(AppTestPeer::attempt(app).Stop(base::Background(), "user")); });
  EXPECT_EQ(daemon_fixture::CountOf(fx.SupportLog(), "tunnel removed source=app_stop"), 1u);
  EXPECT_EQ(fx.SupportLog().find("source=service_removed"), std::string::npos);
  // The record is still there because stopping the attempt doesn't clear it and the drop settles
  // nothing.
  EXPECT_TRUE(app.currentActiveConnection());
}

TEST(TunnelTruth, NetworkErrorsOfThePage) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  auto journal = [&] {
    auto t = base::ReadFile(fx.dir().File("logs/diagnostics.jsonl"));
    return t ? *t : std::string();
  };
  // Three calls leave two entries, one shown and one suppressed; N3 leaves no trace at all. The
  // padded lower-case "  n2 " is journaled as "N2", so codes are trimmed and upper-cased first.
  app.ReportNetworkError(base::Background(), "N3", "retry", false, "");
  app.ReportNetworkError(base::Background(), "  n2 ", " retry ", false, "somewhere");
  app.ReportNetworkError(base::Background(), "N1", "bootstrap", true, "");
  const std::string j = journal();
  EXPECT_EQ(daemon_fixture::CountOf(j, "\"network_error_suppressed\""), 1u) << j;
  EXPECT_EQ(daemon_fixture::CountOf(j, "\"network_error_shown\""), 1u) << j;
  EXPECT_EQ(daemon_fixture::CountOf(j, "\"reason\":\"background_source\""), 1u) << j;
  EXPECT_EQ(daemon_fixture::CountOf(j, "\"code\":\"N2\""), 1u) << j;
  EXPECT_EQ(j.find("N3"), std::string::npos) << j;
}

// A status without an attempt id never matches. With no attempt of its own the client accepts
// whichever id is named; once it has one, the two must be equal.
TEST(TunnelTruth, StatusBelongsToTheAttempt) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  ipc::StatusResult s;
  EXPECT_FALSE(AppTestPeer::serviceStatusMatchesAttempt(app, s));  // no identifier, even with none of our own
  s.attempt_id = "attempt-7";
  EXPECT_TRUE(AppTestPeer::serviceStatusMatchesAttempt(app, s));
  AppTestPeer::attempt(app).Set("attempt-7", 0);
  EXPECT_TRUE(AppTestPeer::serviceStatusMatchesAttempt(app, s));
  AppTestPeer::attempt(app).Set("attempt-8", 0);
  EXPECT_FALSE(AppTestPeer::serviceStatusMatchesAttempt(app, s));
}

TEST(TrafficStall, AfterAUserStopNothingAsksTheDaemon) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  // A record is held in both halves, so the missing status read can be put down to the
  // user-disconnected flag alone.
  AppTestPeer::setActiveConnection(app, record());
  AppTestPeer::runs(app).SetUserDisconnected(true);
  const size_t before = fx.Count("GetStatus");
  AppTestPeer::handleStall(app);
  EXPECT_EQ(fx.Count("GetStatus"), before);
  // Clearing the flag is the counter-check: the same call now reads the status exactly once, so
  // the silence before wasn't an idle handler.
  AppTestPeer::runs(app).SetUserDisconnected(false);
  AppTestPeer::handleStall(app);
  EXPECT_EQ(fx.Count("GetStatus"), before + 1);
}

}  // namespace
}  // namespace tavro::desktop
