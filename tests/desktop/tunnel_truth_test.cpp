// The tunnel truth of a whole App against the stand-in daemon on a fake
// clock: the status mapping and its 15 s freshness, the orphan check, the
// path confirmation and the settlement of a tunnel the daemon lost.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "base/files.h"
#include "base/time.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using daemon_fixture::AppWithDaemon;

AppWithDaemon::Options opts(std::string scenario = R"({"connectDelayMs":0})") {
  AppWithDaemon::Options o;
  o.scenario = std::move(scenario);
  return o;
}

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

ActiveConnection record(const std::string& id = "conn-1") {
  ActiveConnection r;
  r.NodeID = "node-1";
  r.ConnectionID = id;
  r.RequestID = "req-1";
  r.StartedAt = base::Time::FromUnix(1767225000);
  return r;
}

// Waits (real time, bounded) for a condition another thread makes true.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

void startDaemonTunnel(AppWithDaemon& fx) {
  ipc::StartTunnelParams p;
  p.config_json = "{}";
  p.node_id = "left-behind";
  p.allow_lan = false;
  ASSERT_TRUE(fx.app().daemon().StartTunnel(base::Background(), p));
  ASSERT_TRUE(eventually([&] {
    auto s = fx.app().daemon().GetStatus(base::Background());
    return s && s->status == ipc::Status::kConnected;
  }));
}

TEST(TunnelTruth, MappingTable) {
  struct Case {
    const char* name;
    ipc::StatusResult status;
    const char* sys;
    const char* app;         // with an active record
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
  EXPECT_EQ(app.systemTunnelState(), "unknown");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.observeSystemTunnel(c.status);
    EXPECT_EQ(app.systemTunnelState(), c.sys);
    EXPECT_EQ(app.appTunnelState(), c.appNoRecord);
    app.setActiveConnection(record());
    EXPECT_EQ(app.appTunnelState(), c.app);
    (void)app.takeActiveConnection();
  }
}

TEST(TunnelTruth, TrustedFor15Seconds) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  app.observeSystemTunnel(statusOf("connecting"));
  fx.clock().Advance(15s);
  EXPECT_EQ(app.systemTunnelState(), "present");
  EXPECT_EQ(app.appTunnelState(), "connecting");
  fx.clock().Advance(1ms);
  EXPECT_EQ(app.systemTunnelState(), "unknown");
  EXPECT_EQ(app.appTunnelState(), "disconnected");
  app.setActiveConnection(record());
  EXPECT_EQ(app.appTunnelState(), "connected");
}

TEST(OrphanCheck, ThrottledAndBusyChecksAskNothing) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  EXPECT_EQ(app.CheckOrphanTunnel(base::Background(), "home").State, "none");
  const size_t asked = fx.Count("GetStatus");
  fx.clock().Advance(5s);
  EXPECT_EQ(app.CheckOrphanTunnel(base::Background(), "home").State, "skipped");
  EXPECT_EQ(fx.Count("GetStatus"), asked);
  EXPECT_EQ(app.CheckOrphanTunnel(base::Background(), "cold_start").State, "none");
  EXPECT_GT(fx.Count("GetStatus"), asked);

  {
    auto& p = AppTestPeer::progress(app);
    std::lock_guard lock(p.mu);
    p.progress.Phase = "connecting";
  }
  const size_t before = fx.Count("GetStatus");
  EXPECT_EQ(app.CheckOrphanTunnel(base::Background(), "retry").State, "skipped");
  EXPECT_EQ(fx.Count("GetStatus"), before);
}

TEST(OrphanCheck, CleansATunnelTheDaemonAlreadyRuns) {
  AppWithDaemon fx(opts());
  startDaemonTunnel(fx);
  // The candidate of another account is not reported.
  ASSERT_FALSE(base::WriteFileInPlace(fx.dir().File("orphan-candidate.json"),
                                      R"({"nodeId":"left-behind","userId":"someone-else","connectionId":"c-9"})"));
  OrphanTunnelOutput out;
  fx.Driven([&] { out = fx.app().CheckOrphanTunnel(base::Background(), "cold_start"); });
  EXPECT_EQ(out.State, "cleaned");
  EXPECT_NE(fx.Last("StopTunnel").find("orphan_tunnel_cleanup"), std::string::npos) << fx.Last("StopTunnel");
  EXPECT_EQ(fx.app().systemTunnelState(), "absent");
  auto pending = fx.app().loadPendingDisconnects();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_FALSE(fx.app().loadOrphanCandidate());
}

TEST(OrphanCheck, ConnectInProgressKeepsTheNewTunnel) {
  AppWithDaemon fx(opts());
  startDaemonTunnel(fx);
  // A connect holds the connect-run lock through its staged checks.
  auto guard = fx.app().connectRunLock().TryLock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(fx.app().CheckOrphanTunnel(base::Background(), "cold_start").State, "skipped");
  EXPECT_EQ(fx.Count("StopTunnel"), 0u);
}

TEST(OrphanCheck, FailedStopKeepsTheCandidateAndRetryStopsAgain) {
  AppWithDaemon fx(opts(R"({"connectDelayMs":0,"faults":[{"method":"StopTunnel","times":100,"fail":true,)"
                        R"("code":"internal","message":"stop refused"}]})"));
  startDaemonTunnel(fx);
  const std::string candidate = fx.dir().File("orphan-candidate.json");
  const std::string text = R"({"nodeId":"left-behind","userId":"u-1","connectionId":"c-9"})";
  ASSERT_FALSE(base::WriteFileInPlace(candidate, text));
  OrphanTunnelOutput out;
  fx.Driven([&] { out = fx.app().CheckOrphanTunnel(base::Background(), "cold_start"); });
  EXPECT_EQ(out.State, "failed");
  auto kept = fx.app().loadOrphanCandidate();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->NodeID, "left-behind");
  EXPECT_EQ(kept->ConnectionID, "c-9");
  EXPECT_EQ(kept->UserID, "u-1");

  fx.daemon().SetScenario(daemon_fixture::ScenarioFrom(fx.dir(), R"({"connectDelayMs":0})"));
  const size_t stops = fx.Count("StopTunnel");
  // The failed stop's transition has settled.
  fx.clock().Advance(TunnelTransition::kSettle + 1ms);
  fx.Driven([&] { out = fx.app().CheckOrphanTunnel(base::Background(), "retry"); });
  EXPECT_EQ(out.State, "cleaned");
  EXPECT_GT(fx.Count("StopTunnel"), stops);
}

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppWithDaemon fx(opts());
    const base::Time okAt = base::Time::FromSys(fx.clock().Now()).Add(-c.age);
    std::string sc = R"({"connectDelayMs":0,"faults":[{"method":"GetStatus","times":10,"result":)"
                     R"({"status":"connected","lastProbeOkAt":")" +
                     base::FormatRFC3339Nano(okAt) + R"("}})";
    if (*c.probe) sc += std::string(R"(,{"method":"ProbeTunnel","times":10,"result":)") + c.probe + "}";
    sc += "]}";
    fx.daemon().SetScenario(daemon_fixture::ScenarioFrom(fx.dir(), sc));
    fx.app().setActiveConnection(record());
    EXPECT_EQ(fx.app().ConfirmTunnelPath(base::Background(), "home").State, c.want);
    EXPECT_EQ(fx.Count("ProbeTunnel") > 0, c.probed);
  }
}

TEST(RemovedTunnel, DaemonGoingIdleSettlesTheRecordOnce) {
  struct Case {
    const char* name;
    const char* idleStatus;
    bool settled;
  } cases[] = {
      {"idle without attempt", R"({"status":"disconnected"})", true},
      {"attempt id still set", R"({"status":"disconnected","attempt_id":"attempt-1"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppWithDaemon fx(opts(std::string(R"({"faults":[{"method":"GetStatus","times":100,"result":)") + c.idleStatus +
                          "}]}"));
    App& app = fx.app();
    app.setActiveConnection(record());
    app.observeSystemTunnel(statusOf("connected"));
    app.observeSystemTunnel(statusOf("disconnected"));
    if (c.settled) {
      EXPECT_TRUE(eventually([&] { return !app.currentActiveConnection(); }));
    } else {
      // The settlement asked the daemon and left the record.
      EXPECT_TRUE(eventually([&] { return fx.Count("GetStatus") > 0; }));
      EXPECT_TRUE(eventually([&] { return fx.SupportLog().find("source=service_removed") != std::string::npos; }));
      (void)app.ServiceShutdown();
      EXPECT_TRUE(app.currentActiveConnection());
    }
    EXPECT_NE(fx.SupportLog().find("tunnel removed source=service_removed"), std::string::npos);
  }
}

TEST(RemovedTunnel, TheClientsOwnStopDropsAsAppStopAndSettlesNothing) {
  AppWithDaemon fx(opts());
  startDaemonTunnel(fx);
  App& app = fx.app();
  app.setActiveConnection(record());
  app.observeSystemTunnel(statusOf("connected"));
  fx.Driven([&] { ASSERT_TRUE(app.stopTunnelAttempt(base::Background(), "user")); });
  EXPECT_EQ(daemon_fixture::CountOf(fx.SupportLog(), "tunnel removed source=app_stop"), 1u);
  EXPECT_EQ(fx.SupportLog().find("source=service_removed"), std::string::npos);
  EXPECT_TRUE(app.currentActiveConnection());
}

TEST(TunnelTruth, NetworkErrorsOfThePage) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  auto journal = [&] {
    auto t = base::ReadFile(fx.dir().File("logs/diagnostics.jsonl"));
    return t ? *t : std::string();
  };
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

TEST(TunnelTruth, StatusBelongsToTheAttempt) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  ipc::StatusResult s;
  EXPECT_FALSE(app.serviceStatusMatchesAttempt(s));  // no identifier, even with none of our own
  s.attempt_id = "attempt-7";
  EXPECT_TRUE(app.serviceStatusMatchesAttempt(s));
  app.setTunnelAttempt("attempt-7", 0);
  EXPECT_TRUE(app.serviceStatusMatchesAttempt(s));
  app.setTunnelAttempt("attempt-8", 0);
  EXPECT_FALSE(app.serviceStatusMatchesAttempt(s));
}

TEST(TrafficStall, AfterAUserStopNothingAsksTheDaemon) {
  AppWithDaemon fx(opts());
  App& app = fx.app();
  app.setActiveConnection(record());
  app.setUserDisconnected(true);
  const size_t before = fx.Count("GetStatus");
  app.handleStall();
  EXPECT_EQ(fx.Count("GetStatus"), before);
  app.setUserDisconnected(false);
  app.handleStall();
  EXPECT_EQ(fx.Count("GetStatus"), before + 1);
}

}  // namespace
}  // namespace tavro::desktop
