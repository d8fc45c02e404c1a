// The connect road's reports and its lock, end to end against the stand-in
// service and daemon (see connect_env.h): a free shared node is reported
// before its tunnel, an independent node after its probe; a failed report
// tears the attempt down; a later candidate that connects makes a switch; a
// person's connect right after a stop waits for the stopped run to drain.
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/attempt_evidence.h"
#include "desktop/app_error.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect_env.h"
#include "desktop/fast_switch.h"
#include "desktop/run_lock.h"
#include "test_support/eventually.h"
#include "netintel/test_tls.h"
#include "report_desk.h"
#include "test_support/temp_dir.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "desktop/attempt_evidence.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/kill_switch.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using connect_env::ConnectEnv;
using connect_env::contains;
using connect_env::daemonCalls;
using connect_env::node;

// The modes the kill switch was synchronised to, in order (the log outlives
// the hook that the App keeps).
class KillSwitchLog {
 public:
  explicit KillSwitchLog(App& app) {
    AppTestPeer::setKillSwitchApply(app, [s = state_](const base::Context&, bool, KillSwitchMode mode) {
      std::lock_guard l(s->mu);
      s->modes.emplace_back(base::ToWire(mode));
      return base::Error();
    });
  }
  std::vector<std::string> modes() {
    std::lock_guard l(state_->mu);
    return state_->modes;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> modes;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Probe targets on the service that fail (503) until `pass` says otherwise.
void probeWhile(ConnectEnv& c, std::function<bool()> pass) {
  auto answer = [pass](const standin::RecordedRequest&) -> std::optional<standin::Action> {
    standin::Action a;
    a.status = pass() ? 204 : 503;
    a.body = "";
    return a;
  };
  c.svc().Respond("GET", "/probe-a", answer);
  c.svc().Respond("GET", "/probe-b", answer);
}

apirecords::GroupedServer freeShared(const std::string& id) {
  auto s = node(id, "NL");
  s.Display = apirecords::ServerDisplay{};
  s.Display->SchemaVersion = 1;
  s.Display->Category = "free_shared";
  return s;
}

apirecords::NetworkAccess sharedAllowed() {
  apirecords::NetworkAccess a;
  a.Allowed = true;
  a.Mode = "full";
  a.SharedNodesAllowed = true;
  a.IndependentNodesAllowed = true;
  return a;
}

// A failed connect report, and whether the clean-up then reports a
// disconnect (only when the service may have recorded the connection).
struct ReportFailure {
  const char* name;
  int status;
  int disconnectReports;
};
constexpr ReportFailure kReportFailures[] = {
    {"a server error may have recorded it", 500, 1},
    {"a refusal did not", 400, 0},
};

std::vector<std::string> stopReasons(ConnectEnv& c) {
  std::vector<std::string> out;
  for (const auto& call : daemonCalls(c.env(), "StopTunnel")) out.push_back(call["params"].value("reason", ""));
  return out;
}

TEST(ConnectReports, AFreeSharedNodeIsReportedBeforeItsTunnel) {
  ConnectEnv c({.flags = R"({"free_shared_nodes_enabled": true})"});
  c.SetServers({node("de-fra-1"), freeShared("nl-ams-1")}, sharedAllowed());
  standin::ReportDesk desk(c.svc());
  auto r = c.app().ConnectNode(base::Background(), "nl-ams-1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->NodeID, "nl-ams-1");
  EXPECT_EQ(r->TriedNodes, 1) << "a free shared node has no alternatives of its region here";
  EXPECT_EQ(desk.Calls(standin::ReportDesk::kConnect), 1);

  // The tunnel start carries the connection that the report created.
  auto start = json::Parse(c.env().Last("StartTunnel"));
  ASSERT_TRUE(start);
  auto active = c.app().currentActiveConnection();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Category, "free_shared");
  EXPECT_FALSE(active->ConnectionID.empty());
  EXPECT_EQ((*start)["params"].value("connectionId", ""), active->ConnectionID);
  EXPECT_EQ(c.Phases(), (std::vector<std::string>{"configuring", "connecting", "probing", "idle"}));
}

TEST(ConnectReports, AFailedFirstReportStartsNoTunnelAndSyncsTheKillSwitchToDisconnected) {
  for (const auto& k : kReportFailures) {
    SCOPED_TRACE(k.name);
    ConnectEnv c({.flags = R"({"free_shared_nodes_enabled": true, "connection_ownership_enabled": true})"});
    c.SetServers({node("de-fra-1"), freeShared("nl-ams-1")}, sharedAllowed());
    standin::ReportDesk desk(c.svc());
    desk.Queue(standin::ReportDesk::kConnect, standin::ReportAnswer{k.status, R"({"error":"no"})"});
    KillSwitchLog killSwitch(c.app());

    auto r = c.app().ConnectNode(base::Background(), "nl-ams-1");
    ASSERT_FALSE(r);
    EXPECT_FALSE(HasAppErrorKind(r.error(), "probe_failed")) << r.error().Text();
    EXPECT_EQ(c.env().Count("StartTunnel"), 0u);
    EXPECT_EQ(c.env().Count("StopTunnel"), 0u) << "no tunnel to stop";
    EXPECT_EQ(killSwitch.modes(), (std::vector<std::string>{"disconnected"}));
    EXPECT_EQ(desk.Calls(standin::ReportDesk::kDisconnect), k.disconnectReports);
    EXPECT_FALSE(c.app().currentActiveConnection());
    EXPECT_EQ(c.Phases(), (std::vector<std::string>{"configuring", "connecting", "failed"}));
  }
}

TEST(ConnectReports, AFailedReportAfterThePassingProbeStopsTheTunnelWithItsReason) {
  for (const auto& k : kReportFailures) {
    SCOPED_TRACE(k.name);
    ConnectEnv c({.flags = R"({"connection_ownership_enabled": true})"});
    standin::ReportDesk desk(c.svc());
    desk.Queue(standin::ReportDesk::kConnect, standin::ReportAnswer{k.status, R"({"error":"no"})"});
    KillSwitchLog killSwitch(c.app());

    auto r = c.app().ConnectNode(base::Background(), "de-fra-1");
    ASSERT_FALSE(r);
    EXPECT_FALSE(HasAppErrorKind(r.error(), "probe_failed")) << r.error().Text();
    EXPECT_EQ(c.env().Count("StartTunnel"), 1u) << "a report failure tries no other candidate";
    EXPECT_EQ(stopReasons(c), (std::vector<std::string>{"connect-report-failed"}));
    EXPECT_EQ(killSwitch.modes(), (std::vector<std::string>{"disconnected"})) << "after the stop";
    ASSERT_EQ(desk.Calls(standin::ReportDesk::kDisconnect), k.disconnectReports);
    if (k.disconnectReports > 0) {
      const auto body = desk.Bodies(standin::ReportDesk::kDisconnect).front();
      EXPECT_EQ(body.value("disconnect_reason", ""), "probe_failed");
      EXPECT_EQ(body.value("request_id", ""), desk.Bodies(standin::ReportDesk::kConnect).front().value("request_id", ""));
    }
    EXPECT_FALSE(c.app().currentActiveConnection());
    EXPECT_EQ(c.Phases(), (std::vector<std::string>{"configuring", "connecting", "probing", "failed"}));
  }
}

TEST(ConnectReports, AnOwnershipRetryAfterTheProbeIsTheRecordsRequestAndTheEvidenceKeepsItsRound) {
  ConnectEnv c({.flags = R"({"connection_ownership_enabled": true})"});
  standin::ReportDesk desk(c.svc());
  desk.Queue(standin::ReportDesk::kConnect,
             standin::ReportAnswer{409, R"({"error":"conflict","code":"CONNECTION_OWNERSHIP_MISMATCH"})"});
  auto r = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_TRUE(r) << r.error().Text();
  const auto bodies = desk.Bodies(standin::ReportDesk::kConnect);
  ASSERT_EQ(bodies.size(), 2u);
  const std::string retried = bodies[1].value("request_id", "");
  EXPECT_NE(retried, bodies[0].value("request_id", ""));
  auto active = c.app().currentActiveConnection();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->RequestID, retried) << "the record names the request the service recorded";
  EXPECT_FALSE(active->ConnectionID.empty());

  const uint64_t index = AppTestPeer::attempt(c.app()).Current().evidenceIndex;
  auto ev = AppTestPeer::evidence(c.app()).Get(static_cast<int64_t>(index));
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->R1StartedAt.IsZero());
  EXPECT_FALSE(ev->R1CompletedAt.IsZero());
  EXPECT_FALSE(ev->R1CompletedAt.Before(ev->R1StartedAt));
  EXPECT_FALSE(ev->ConnectSentAt.Before(ev->R1CompletedAt)) << "the report follows the probe";
  ASSERT_TRUE(ev->Probe);
  EXPECT_EQ(ev->Probe->value("passed", false), true) << json::Dump(*ev->Probe);
}

TEST(ConnectCandidates, TheSecondCandidateConnectingIsASwitch) {
  // jp-tyo-1 shares de-fra-1's country in this list, nl-ams-1 does not: a
  // person's connect tries the region, any other the section in list order.
  struct Case {
    const char* name;
    bool userStarted;
    const char* second;
  } cases[] = {
      {"a person's connect tries the node's region", true, "jp-tyo-1"},
      {"another caller tries the node's section", false, "nl-ams-1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectEnv c;
    c.SetServers({node("de-fra-1"), node("nl-ams-1", "NL"), node("jp-tyo-1")});
    c.ProbePasses(true);
    // A failing probe's second round comes after 50 ms instead of 4 s.
    AppTestPeer::setProbeRoundGap(c.app(), std::chrono::milliseconds(50));
    probeWhile(c, [&c] { return c.env().Count("StartTunnel") >= 2; });

    auto r = k.userStarted ? c.app().ConnectNode(base::Background(), "de-fra-1")
                           : c.app().ReconnectNode(base::Background(), "de-fra-1");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->NodeID, k.second);
    EXPECT_TRUE(r->Switched);
    EXPECT_EQ(r->TriedNodes, 2);
    std::vector<std::string> started;
    for (const auto& call : daemonCalls(c.env(), "StartTunnel")) started.push_back(call["params"]["nodeId"]);
    EXPECT_EQ(started, (std::vector<std::string>{"de-fra-1", k.second}));
    EXPECT_TRUE(AppTestPeer::failures(c.app()).IsRecent("de-fra-1"));
    EXPECT_FALSE(AppTestPeer::failures(c.app()).IsRecent(k.second));
    EXPECT_EQ(c.Phases(), (std::vector<std::string>{"configuring", "connecting", "probing", "switching",
                                                    "configuring*", "connecting*", "probing*", "idle"}));
    auto active = c.app().currentActiveConnection();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->NodeID, k.second);
  }
}

TEST(ConnectOnLaunch, AnAutostartedRunConnectsItsPlanOnce) {
  struct Case {
    const char* mode;
    const char* planNode;  // the plan's node: none for automatic selection
  } cases[] = {{"manual", "de-fra-1"}, {"auto", ""}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    // Launch at login is refreshed at start: its entry goes to a folder of the test's.
    test::TempDir config;
    testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", config.path());
    ConnectEnv c;
    ASSERT_FALSE(base::WriteFileInPlace(c.env().dir().File("desktop-settings.json"),
                                        R"({"launchAtLoginEnabled":true,"connectOnLaunchEnabled":true})"));
    ASSERT_FALSE(c.app().SetConnectionMode(base::Background(), k.mode, k.planNode));
    c.app().InitializeLaunch(true);
    auto plan = c.app().PrepareLaunchConnect(base::Background(), LaunchConnectInput{"de-fra-1", true});
    ASSERT_TRUE(plan) << plan.error().Text();
    EXPECT_EQ(json::Dump(json::EncodeValue(*plan)),
              json::Dump(json::Value{{"connect", true}, {"mode", k.mode}, {"nodeId", k.planNode}}));

    auto r = c.app().ConnectOnLaunch(base::Background());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE((*r)["nodeId"].get<std::string>().empty());
    if (*k.planNode) {
      EXPECT_EQ((*r)["nodeId"], k.planNode);
    }
    EXPECT_EQ(c.env().Count("StartTunnel"), 1u);
    EXPECT_EQ(c.app().currentActiveConnection().has_value(), true);
    // The plan is used once.
    auto again = c.app().ConnectOnLaunch(base::Background());
    ASSERT_FALSE(again);
    const AppError* e = AsAppError(again.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Kind, "cancelled");
    EXPECT_EQ(c.env().Count("StartTunnel"), 1u);
  }
}

TEST(ConnectStall, ATunnelComingUpStartsTheStallDetectorAfresh) {
  ConnectEnv c;
  auto& detector = AppTestPeer::stallDetector(c.app());
  // Sent bytes grow while received stay flat: a stall has begun.
  const base::SteadyTime t0{};
  ASSERT_FALSE(detector.Observe(t0, 100, 50));
  ASSERT_FALSE(detector.Observe(t0 + 1s, 200, 50));
  auto r = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_TRUE(r) << r.error().Text();
  // The new tunnel's first sample is a baseline, not the stall's end.
  const base::SteadyTime t1 = t0 + 1s + reachability::kDefaultStallWindow;
  EXPECT_FALSE(detector.Observe(t1, 300, 50));
  // A stall of its own is still found, a window after it begins.
  EXPECT_FALSE(detector.Observe(t1 + 1s, 400, 50));
  EXPECT_TRUE(detector.Observe(t1 + 1s + reachability::kDefaultStallWindow, 500, 50));
}

TEST(ConnectLock, APersonsConnectAfterAStopWaitsForTheStoppedRunToDrain) {
  // The stopped run's own clean-up stop takes a while at the daemon, so the
  // run still holds the connect-run lock when the next connect comes.
  std::atomic<int> lockPolls{0};
  std::atomic<bool> pass{false};
  base::FakeClock daemonClock;  // the held stop ends when the test moves it
  ConnectEnv c({.scenario = R"({"connectDelayMs": 0, "faults": [
      {"method": "StopTunnel", "params": {"reason": "connect-failed"}, "delayMs": 3000}]})",
                .daemonClock = &daemonClock});
  // Counts the polls of a connect that found the lock held.
  auto& runs = AppTestPeer::runs(c.app());
  AppTestPeer::setRunLockPolled(c.app(), [&lockPolls] { lockPolls.fetch_add(1); });
  probeWhile(c, [&pass] { return pass.load(); });

  base::Result<ConnectResultOutput> first = base::Fail(base::Error::New("not run"));
  std::jthread t([&] { first = c.app().ConnectNode(base::Background(), "de-fra-1"); });
  ASSERT_TRUE(c.AwaitPhase("probing")) << "the connect never reached its probe";
  ASSERT_TRUE(c.app().StopTunnel(base::Background(), "user"));
  pass = true;
  ASSERT_TRUE(runs.Lock().Held()) << "the stopped run is still draining";

  base::Result<ConnectResultOutput> second = base::Fail(base::Error::New("not run"));
  ASSERT_TRUE(daemonClock.AwaitSleepers(1, std::chrono::seconds(30))) << "the daemon holds the clean-up stop";
  const int pollsBefore = lockPolls.load();
  std::jthread u([&] { second = c.app().ConnectNode(base::Background(), "nl-ams-1"); });
  // The second connect finds the lock held while the daemon still holds the
  // stopped run's clean-up stop; then the stop's reply comes.
  ASSERT_TRUE(test::Eventually([&] { return lockPolls.load() > pollsBefore; }));
  daemonClock.Advance(std::chrono::seconds(3));
  t.join();
  u.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(HasAppErrorKind(first.error(), "cancelled")) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->NodeID, "nl-ams-1");
  EXPECT_GE(lockPolls.load(), 1) << "the second connect found the lock held and waited";
  EXPECT_TRUE(contains(stopReasons(c), "connect-failed")) << "the stopped run cleaned up";
  EXPECT_FALSE(runs.StoppedRunDraining());
}

TEST(ConnectFastSwitch, FreeSharedNodesAndBudgetedAttemptsKeepTheOrdinaryProbe) {
  // Every tunnel reports a TCP timeout with nothing carried as soon as it is
  // up; a person's connect to an independent node would cut its probe short.
  struct Case {
    const char* name;
    bool freeSharedNode;
  } cases[] = {
      {"a free shared node", true},
      {"an attempt with a budget", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectEnv c({.scenario = R"({"connectDelayMs": 0, "coreFailure": {"stage": "tcp_timeout", "afterMs": 0}})",
                  .flags = R"({"free_shared_nodes_enabled": true})"});
    // The free shared node alone: a person's failed connect then finds no
    // other node for the recovery ladder to try.
    if (k.freeSharedNode) {
      c.SetServers({freeShared("nl-ams-1")}, sharedAllowed());
    } else {
      c.SetServers({node("de-fra-1"), freeShared("nl-ams-1")}, sharedAllowed());
    }
    c.ProbePasses(false);
    if (k.freeSharedNode) {
      auto r = c.app().ConnectNode(base::Background(), "nl-ams-1");
      ASSERT_FALSE(r);
      EXPECT_TRUE(HasAppErrorKind(r.error(), "probe_failed")) << r.error().Text();
    } else {
      auto r = AppTestPeer::road(c.app()).Prepared(base::Background(), c.snapshot(), false, 30s, node("de-fra-1"));
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrTunnelProbeFailed)) << r.error().Text();
    }
    const auto probes = AppTestPeer::probes(c.app()).Records();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].result["rounds"].size(), 2u) << "the probe ran both of its rounds";
    const std::string journal = c.Journal();
    EXPECT_EQ(journal.find("initial_fast_switch"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("fast_evidence"), std::string::npos);
  }
}

TEST(ConnectProbe, ACertificateOutsideItsValidityBlamesTheDeviceClockNotTheNode) {
  // Probe targets whose certificate expired an hour ago: the path works, the
  // device's time does not fit, so no other node would do better.
  test::TempDir certDir;
  const auto certs = test::MakeTestCertificates(certDir.path(), -7200, -3600);
  httplib::SSLServer target(certs.cert_file.c_str(), certs.key_file.c_str());
  target.Get("/p", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  const int port = target.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { target.listen_after_bind(); });
  while (!target.is_running()) std::this_thread::yield();

  {
    ConnectEnv c;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/p";
    AppTestPeer::setProbe(c.app(), *base::ReadFile(certs.ca_file), {url, url + "?second"});
    // A failing probe's second round comes after 50 ms instead of 4 s.
    AppTestPeer::setProbeRoundGap(c.app(), std::chrono::milliseconds(50));
    auto r = c.app().ConnectNode(base::Background(), "de-fra-1");
    ASSERT_FALSE(r);
    const AppError* e = AsAppError(r.error());
    ASSERT_NE(e, nullptr) << r.error().Text();
    EXPECT_EQ(e->Kind, "network");
    EXPECT_EQ(e->NetworkCode, "T1");
    EXPECT_EQ(c.env().Count("StartTunnel"), 1u) << "no other candidate";
    EXPECT_EQ(stopReasons(c), (std::vector<std::string>{"network-changed"}));
    EXPECT_FALSE(AppTestPeer::failures(c.app()).IsRecent("de-fra-1")) << "the node is not to blame";
  }
  target.stop();
  serving.join();
}

}  // namespace
}  // namespace tavro::desktop
