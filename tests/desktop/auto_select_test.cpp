// Automatic selection of a whole App: the stand-in service serves the pool
// plan and the nodes' configurations, the stand-in daemon runs the tunnels
// with a real SOCKS5 entry (microsocks on 127.0.0.1:10808), loopback TLS
// listeners stand for the nodes' pre-probe endpoints, and the probe of each
// tunnel goes through the SOCKS5 entry to the service's own HTTPS listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "base/files.h"
#include "base/json.h"
#include "desktop/connect/connection_selection.h"
#include "desktop/app_error.h"
#include "desktop/auto_select.h"
#include "httptransport/transport.h"
#include "ipc/client.h"
#include "ipc/transport.h"
#include "networkstatus/network_status.h"
#include "pool_desk.h"
#include "probe_endpoint.h"
#include "standin_service.h"
#include "test_support/eventually.h"

using tavro::test::Eventually;

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using daemon_fixture::AppWithDaemon;
using standin::PoolDesk;
using standin::PoolNode;
using standin::PoolPlan;
using standin::ProbeEndpoint;

constexpr const char* kIndependentMessage = "暂时无法连接，请稍后重试。";
constexpr const char* kFreeSharedMessage = "暂时无法连接免费线路，请稍后重试，或使用 VIP 线路。";

// Nobody listens on the engine's SOCKS5 port.
bool socksPortFree() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(10808);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
}

PoolNode node(const std::string& id, const std::string& category = "independent_pro") {
  PoolNode n;
  n.id = id;
  n.name = "Node " + id;
  n.category = category;
  return n;
}

PoolNode probed(const std::string& id, const ProbeEndpoint& e) {
  PoolNode n = node(id);
  n.probe_host = "127.0.0.1";
  n.probe_port = e.Port();
  return n;
}

// A stand-in service with its pool desk, an App in front of it whose remote
// flags allow automatic selection and free shared nodes, and probe targets
// on the service's own listener.
class PoolEnv {
 public:
  // socks: tunnels connect (the daemon runs its SOCKS5 entry); the port is
  // shared with every other user of this machine, so the environment waits
  // until it is free.
  explicit PoolEnv(bool fakeClock = false, std::string scenario = R"({"connectDelayMs": 0})", bool socks = false) {
    if (socks) {
      EXPECT_TRUE(Eventually(socksPortFree, 120s)) << "127.0.0.1:10808 stays in use";
    }
    auto s = standin::Service::Start({});
    EXPECT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    desk_ = std::make_unique<PoolDesk>(*svc_);
    ::setenv("TAVRO_API_BASE_URL", svc_->BaseURL().c_str(), 1);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    env_ = std::make_unique<AppWithDaemon>(AppWithDaemon::Options{.fakeClock = fakeClock,
                                                                  .scenario = std::move(scenario),
                                                                  .socks = socks,
                                                                  .apiTransport = std::make_shared<httptransport::Transport>(cfg)});
    EXPECT_FALSE(base::WriteFileInPlace(env_->dir().File("app-config.json"),
                                        R"({"rawFlags":{"auto_select_enabled":true,"free_shared_nodes_enabled":true}})"));
    env_->Build();
    ::unsetenv("TAVRO_API_BASE_URL");
    AppTestPeer::setProbe(app(), svc_->CACertPEM(), {svc_->BaseURL() + "probe-a", svc_->BaseURL() + "probe-b"});
  }

  App& app() { return env_->app(); }
  AppWithDaemon& env() { return *env_; }
  standin::Service& svc() { return *svc_; }
  PoolDesk& desk() { return *desk_; }

  void ProbeFails() { AppTestPeer::setProbe(app(), svc_->CACertPEM(), {"https://127.0.0.1:9/a", "https://127.0.0.1:9/b"}); }

  // The activity posts of automatic runs that reached the service.
  std::vector<json::Value> RunResults() const {
    std::vector<json::Value> out;
    for (const auto& r : svc_->Requests()) {
      if (r.method != "POST" || r.path != "/client/activity") continue;
      auto v = json::Parse(r.body);
      if (v && v->value("event", "") == "auto_select_connect_result") out.push_back(*v);
    }
    return out;
  }
  json::Value AwaitRunResult() {
    EXPECT_TRUE(Eventually([&] { return !RunResults().empty(); })) << "no activity post";
    auto all = RunResults();
    return all.empty() ? json::Value() : all.back();
  }

  ConnectProgressOutput Progress() { return *app().GetConnectProgress(base::Background()); }

 private:
  std::unique_ptr<standin::Service> svc_;
  std::unique_ptr<PoolDesk> desk_;
  std::unique_ptr<AppWithDaemon> env_;
};

std::unique_ptr<ProbeEndpoint> endpoint(std::chrono::milliseconds delay,
                                        ProbeEndpoint::Mode mode = ProbeEndpoint::Mode::kHandshake) {
  auto e = ProbeEndpoint::Start(delay, mode);
  EXPECT_TRUE(e) << e.error().Text();
  return e ? std::move(*e) : nullptr;
}

TEST(AutoSelectPool, BatchesArePreProbedAndAttemptedInHandshakeOrder) {
  PoolEnv p;
  auto slow = endpoint(400ms);
  auto fastC = endpoint(0ms);
  auto fastD = endpoint(0ms);
  auto broken = endpoint(0ms, ProbeEndpoint::Mode::kReset);
  PoolPlan plan;
  plan.probe_count = 2;
  // Batch 1 holds two probed candidates: A, B (no probe, rides along), C.
  // Batch 2: D, E.
  plan.candidates = {probed("A", *slow), node("B"), probed("C", *fastC), probed("D", *fastD), probed("E", *broken)};
  p.desk().Serve(plan);
  // Every attempt fails at its configuration, so the attempts show in the
  // order of the configuration fetches.
  for (const char* id : {"A", "B", "C", "D", "E"}) p.desk().FailConfig(id, 500);

  auto r = p.app().ConnectAuto(base::Background(), "list");
  ASSERT_FALSE(r);
  // C finished its handshake before A; B had no probe; E's probe failed and
  // it is still attempted, after D whose probe passed.
  EXPECT_EQ(p.desk().ConfigFetches(), (std::vector<std::string>{"C", "A", "B", "D", "E"}));
  const AppError* e = AsAppError(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Kind, "probe_failed");
  EXPECT_EQ(e->TriedNodes, 5);
  EXPECT_EQ(e->Message, kIndependentMessage);
  EXPECT_EQ(slow->Accepted(), 1);
  EXPECT_EQ(broken->Accepted(), 1);
  EXPECT_EQ(p.env().Count("StartTunnel"), 0u);
  const auto progress = p.Progress();
  EXPECT_TRUE(progress.AutoSelect);
  EXPECT_EQ(progress.Phase, ConnectPhase::kFailed);
  EXPECT_EQ(progress.TriedNodes, 5);

  // The failed nodes are remembered: a second run right away has nothing
  // left to try.
  r = p.app().ConnectAuto(base::Background(), "list");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAppError(r.error())->TriedNodes, 0);
  EXPECT_EQ(p.desk().ConfigFetches().size(), 5u);
}

TEST(AutoSelectPool, ASecondCandidateConnectsAsASwitch) {
  PoolEnv p(false, R"({"connectDelayMs": 0})", true);
  PoolPlan plan;
  plan.candidates = {node("A"), node("B"), node("C")};
  p.desk().Serve(plan);
  p.desk().FailConfig("A", 500);
  auto r = p.app().ConnectAuto(base::Background(), "list");
  ASSERT_TRUE(r) << r.error().Text() << p.env().SupportLog();
  EXPECT_EQ(p.desk().ConfigFetches(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r->Status, "connected");
  EXPECT_EQ(r->NodeID, "B");
  EXPECT_TRUE(r->Switched);
  EXPECT_EQ(r->TriedNodes, 2);

  auto start = json::Parse(p.env().Last("StartTunnel"));
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["params"]["autoSelect"], true);
  EXPECT_EQ((*start)["params"]["nodeId"], "B");
  auto active = p.app().currentActiveConnection();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->AutoPool, "independent");
  EXPECT_EQ(active->Name, "Node B");
  const auto progress = p.Progress();
  EXPECT_TRUE(progress.AutoSelect);
  EXPECT_EQ(progress.Pool, "independent");
  EXPECT_EQ(progress.Phase, ConnectPhase::kIdle);
  EXPECT_EQ(progress.NodeID, "");

  const auto post = p.AwaitRunResult();
  EXPECT_EQ(post["event"], "auto_select_connect_result");
  EXPECT_EQ(post["trigger"], "list");
  EXPECT_EQ(post["result"], "success");
  EXPECT_EQ(post["variant"], "independent");
}

TEST(AutoSelectPool, NodesOfTheOtherKindOrMissingFromTheListAreSkipped) {
  PoolEnv p;
  PoolNode missing = node("gone");
  missing.listed = false;
  PoolPlan plan;
  plan.candidates = {node("shared-1", "free_shared"), missing, node("ind-1")};
  p.desk().Serve(plan);
  p.desk().FailConfig("ind-1", 500);
  p.desk().FailConfig("shared-1", 500);
  auto r = p.app().ConnectAuto(base::Background(), "list");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAppError(r.error())->TriedNodes, 1) << "skipped nodes are no attempts";
  EXPECT_EQ(p.desk().ConfigFetches(), std::vector<std::string>{"ind-1"});

  // The reverse in a free shared pool; the skipped shared node was not
  // remembered as failed, so it is attempted now.
  plan.pool = "free_shared";
  p.desk().Serve(plan);
  r = p.app().ConnectAuto(base::Background(), "list");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAppError(r.error())->Message, kFreeSharedMessage);
  EXPECT_EQ(p.desk().ConfigFetches(), (std::vector<std::string>{"ind-1", "shared-1"}));
}

TEST(AutoSelectPool, ANodeTheServiceNoLongerHasRestartsOnTheRefreshedPlan) {
  struct Case {
    const char* name;
    int status;
    const char* code;
    std::string newPool;
    std::vector<std::string> attempted;
  } cases[] = {
      {"404", 404, "", "independent", {"X", "Z"}},
      {"node offline", 503, "EXTERNAL_NODE_OFFLINE", "independent", {"X", "Z"}},
      {"404, pool changed", 404, "", "free_shared", {"X", "Y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolEnv p;
    PoolPlan first;
    first.candidates = {node("X"), node("Y")};
    PoolPlan second;
    second.pool = c.newPool;
    second.candidates = {node("X", c.newPool == "free_shared" ? "free_shared" : "independent_pro"),
                         node("Z", c.newPool == "free_shared" ? "free_shared" : "independent_pro")};
    p.desk().Serve(first);
    // The service drops X and publishes the second plan.
    p.desk().FailConfig("X", c.status, c.code, 1, second);
    p.desk().FailConfig("Y", 500);
    p.desk().FailConfig("Z", 500);
    auto r = p.app().ConnectAuto(base::Background(), "list");
    ASSERT_FALSE(r);
    EXPECT_EQ(p.desk().ConfigFetches(), c.attempted) << "X, already tried, is not attempted again";
    EXPECT_EQ(AsAppError(r.error())->TriedNodes, 2);
    EXPECT_GE(p.desk().ListFetches(), 2);
  }
}

// The budget runs on the fake clock: the daemon never leaves "connecting",
// so the first attempt polls it until the run's budget is spent.
TEST(AutoSelectPool, AnExpiredBudgetEndsAsProbeFailedWithThePoolsMessage) {
  struct Case {
    std::string pool;
    std::string category;
    std::string message;
  } cases[] = {{"independent", "independent_pro", kIndependentMessage},
               {"free_shared", "free_shared", kFreeSharedMessage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    PoolEnv p(true, R"({"connectDelayMs": 0, "stayConnecting": true})");
    PoolPlan plan;
    plan.pool = c.pool;
    plan.total_budget_ms = 3000;
    plan.soft_notice_ms = 1000;
    plan.per_attempt_timeout_ms = 60000;
    plan.candidates = {node("slow-1", c.category), node("slow-2", c.category), node("slow-3", c.category)};
    p.desk().Serve(plan);

    std::atomic<bool> softNoticeSeen{false};
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done) {
        if (p.Progress().SoftNotice) softNoticeSeen = true;
        std::this_thread::sleep_for(1ms);
      }
    });
    base::Result<ConnectResultOutput> r = base::Fail(base::Error::New("not run"));
    p.env().Driven([&] { r = p.app().ConnectAuto(base::Background(), "list"); });
    done = true;
    watch.join();

    ASSERT_FALSE(r);
    const AppError* e = AsAppError(r.error());
    ASSERT_NE(e, nullptr) << r.error().Text();
    EXPECT_EQ(e->Kind, "probe_failed");
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->TriedNodes, 1);
    EXPECT_TRUE(e->Retryable);
    EXPECT_EQ(p.desk().ConfigFetches(), std::vector<std::string>{"slow-1"}) << "no attempt after the budget";
    EXPECT_TRUE(softNoticeSeen) << "the soft notice shows after its time";
    const auto progress = p.Progress();
    EXPECT_TRUE(progress.AutoSelect);
    EXPECT_EQ(progress.Phase, ConnectPhase::kFailed);
    EXPECT_EQ(progress.Pool, c.pool);
    EXPECT_EQ(progress.TriedNodes, 1);
    EXPECT_FALSE(progress.SoftNotice) << "cleared with the final record";
    const auto post = p.AwaitRunResult();
    EXPECT_EQ(post["result"], "failed");
    EXPECT_EQ(post["variant"], c.pool);
  }
}

TEST(AutoSelectPool, AUserStopEndsTheRunAsCancelled) {
  PoolEnv p(false, R"({"connectDelayMs": 0})", true);
  p.ProbeFails();  // a probe that takes its two rounds
  PoolPlan plan;
  plan.candidates = {node("A"), node("B"), node("C")};
  p.desk().Serve(plan);
  base::Result<ConnectResultOutput> r = base::Fail(base::Error::New("not run"));
  std::thread t([&] { r = p.app().ConnectAuto(base::Background(), "list"); });
  const bool probing = Eventually([&] { return p.Progress().Phase == ConnectPhase::kProbing; });
  const bool automatic = p.Progress().AutoSelect;
  const bool stopped = bool(p.app().StopTunnel(base::Background(), "user"));
  t.join();
  ASSERT_TRUE(probing) << p.env().SupportLog();
  EXPECT_TRUE(automatic);
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasAppErrorKind(r.error(), "cancelled")) << r.error().Text();
  EXPECT_EQ(p.desk().ConfigFetches(), std::vector<std::string>{"A"}) << "no next candidate after a stop";
  const auto progress = p.Progress();
  EXPECT_EQ(progress.Phase, ConnectPhase::kIdle);
  EXPECT_FALSE(progress.AutoSelect) << "the idle record";
  EXPECT_FALSE(p.app().currentActiveConnection());
  EXPECT_EQ(p.AwaitRunResult()["result"], "cancelled");
}

// On the fake clock: the only attempt never leaves "connecting", and the
// daemon refuses every stop, so the run ends with the clean-up unfinished.
// The follow-up then waits past the 15 s of an ordinary control task: the
// daemon settles 20 s later and the progress turns "failed".
TEST(AutoSelectPool, AnUnfinishedCleanupIsFollowedUpPastTheControlTaskDeadline) {
  PoolEnv p(true, R"({"connectDelayMs": 0, "stayConnecting": true,
                      "faults": [{"method": "StopTunnel", "code": "busy", "message": "tunnel busy"}]})");
  PoolPlan plan;
  plan.total_budget_ms = 120000;
  plan.soft_notice_ms = 1000;
  plan.per_attempt_timeout_ms = 10000;
  plan.candidates = {node("A"), node("B")};
  p.desk().Serve(plan);
  base::Result<ConnectResultOutput> r = base::Fail(base::Error::New("not run"));
  // Steps as long as the longest poll (the clean-up's 500 ms).
  p.env().Driven([&] { r = p.app().ConnectAuto(base::Background(), "list"); }, 500ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTunnelCleanupIncomplete)) << r.error().Text();
  EXPECT_EQ(p.desk().ConfigFetches(), std::vector<std::string>{"A"}) << "the run ends with the unfinished clean-up";
  EXPECT_TRUE(p.Progress().AutoSelect);
  EXPECT_EQ(p.Progress().Phase, ConnectPhase::kConnecting);

  // The follow-up polls the daemon on the fake clock; 20 s in, the daemon
  // lets the tunnel go (and the clock waits until it has).
  const base::SteadyTime began = p.env().clock().Steady();
  bool released = false;
  // Only a guard against a hang: the loop ends when the phase changes.
  const auto realLimit = std::chrono::steady_clock::now() + 240s;
  size_t seenPolls = p.env().Count("GetStatus");
  auto lastStep = std::chrono::steady_clock::now();
  while (p.Progress().Phase == ConnectPhase::kConnecting && std::chrono::steady_clock::now() < realLimit) {
    if (!released && p.env().clock().Steady() - began >= 20s) {
      p.env().daemon().SetScenario(standin::Scenario{});
      ipc::Client direct(std::make_shared<ipc::NamedPipeTransport>(p.env().socket()));
      EXPECT_TRUE(direct.StopTunnel(base::Background(), ipc::StopTunnelParams{"", "test"}));
      EXPECT_TRUE(Eventually([&] { return p.env().daemon().TunnelStatus() == ipc::Status::kDisconnected; }));
      released = true;
    }
    // One step per status poll of the follow-up (other sleepers must not
    // run the clock ahead of the daemon), or when nothing moved for long
    // enough that a loaded machine is not the reason.
    const size_t polls = p.env().Count("GetStatus");
    if (p.env().clock().AwaitSleepers(1, 20ms) &&
        (polls > seenPolls || std::chrono::steady_clock::now() - lastStep > 2s)) {
      seenPolls = polls;
      lastStep = std::chrono::steady_clock::now();
      p.env().clock().Advance(500ms);
    }
  }
  EXPECT_TRUE(released);
  const auto progress = p.Progress();
  EXPECT_EQ(progress.Phase, ConnectPhase::kFailed);
  EXPECT_TRUE(progress.AutoSelect);
  EXPECT_EQ(progress.TriedNodes, 1);
  // The follow-up gives up at the plan's 120 s budget; the settlement comes first.
  EXPECT_LT(p.env().clock().Steady() - began, 120s) << "ended by the settlement, not by giving up";
}

TEST(AutoSelectPool, AServicePlanBeyondTheBoundsProbesAtMostEightAtOnce) {
  PoolEnv p;
  // Twelve probed candidates and a plan that asks for 1000 probes at once:
  // the first batch holds eight. The last four answer at once and the first
  // eight late, so an unbounded batch would attempt the last four first.
  std::vector<std::unique_ptr<ProbeEndpoint>> endpoints;
  PoolPlan plan;
  plan.probe_count = 1000;
  plan.probe_timeout_ms = 1'000'000;
  plan.total_budget_ms = 1'000'000'000;
  plan.soft_notice_ms = 1'000'000'000;
  plan.per_attempt_timeout_ms = 1'000'000'000;
  for (int i = 0; i < 12; ++i) {
    endpoints.push_back(endpoint(i < 8 ? 150ms : 0ms));
    plan.candidates.push_back(probed("n" + std::to_string(i), *endpoints.back()));
    p.desk().FailConfig("n" + std::to_string(i), 500);
  }
  p.desk().Serve(plan);
  auto r = p.app().ConnectAuto(base::Background(), "list");
  ASSERT_FALSE(r);
  const auto fetched = p.desk().ConfigFetches();
  ASSERT_EQ(fetched.size(), 12u);
  std::vector<std::string> firstEight(fetched.begin(), fetched.begin() + 8);
  std::sort(firstEight.begin(), firstEight.end());
  EXPECT_EQ(firstEight, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"}));
}

TEST(AutoSelectPool, ATriggerTextOutsideTheSetRunsAsAPickFromTheList) {
  PoolEnv p(false, R"({"connectDelayMs": 0})", true);
  PoolPlan plan;
  plan.candidates = {node("A")};
  p.desk().Serve(plan);
  auto r = p.app().ConnectAuto(base::Background(), "tray_menu");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->NodeID, "A");
  const auto post = p.AwaitRunResult();
  EXPECT_EQ(post["trigger"], "list");
  EXPECT_EQ(post["result"], "success");
}

TEST(AutoSelectPool, AcceptingThePromptStartsAFailurePromptRun) {
  PoolEnv p(false, R"({"connectDelayMs": 0})", true);
  PoolPlan plan;
  plan.candidates = {node("A")};
  p.desk().Serve(plan);
  ASSERT_FALSE(p.app().SetConnectionMode(base::Background(), "manual", "A"));
  auto r = p.app().RespondAutoSelectPrompt(base::Background(), true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["status"], "connected");
  EXPECT_EQ((*r)["nodeId"], "A");
  EXPECT_EQ(AppTestPeer::selection(p.app()).Load().Mode, ConnectMode::kAuto);
  const auto post = p.AwaitRunResult();
  EXPECT_EQ(post["trigger"], "failure_prompt");
  EXPECT_EQ(post["result"], "success");
}

TEST(AutoSelectPool, RefusalsBeforeTheRun) {
  PoolEnv p;
  // Reconnecting needs the pool of the active connection.
  auto r = p.app().ConnectAuto(base::Background(), "auto_reconnect");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAppError(r.error())->Message, "automatic reconnect requires original pool");
  // A plan the validity rule refuses: the quick-connect choice connects
  // through the manual road.
  PoolPlan plan;
  plan.schema_version = 2;
  plan.candidates = {node("A")};
  p.desk().Serve(plan);
  p.desk().FailConfig("A", 500);
  r = p.app().ConnectAuto(base::Background(), "list");
  ASSERT_FALSE(r);
  EXPECT_FALSE(HasAppErrorKind(r.error(), "probe_failed")) << "the manual road's own failure";
  EXPECT_EQ(p.desk().ConfigFetches(), std::vector<std::string>{"A"});
  EXPECT_FALSE(p.Progress().AutoSelect);
  // ... and without a quick-connect node, nothing.
  plan.candidates = {node("D", "dedicated")};
  p.desk().Serve(plan);
  r = p.app().ConnectAuto(base::Background(), "list");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasAppErrorKind(r.error(), "service_unavailable")) << r.error().Text();
  EXPECT_EQ(AsAppError(r.error())->Message, "auto selection unavailable");
  EXPECT_EQ(p.desk().ConfigFetches(), std::vector<std::string>{"A"});
  // After a user stop, reconnecting is refused.
  ASSERT_TRUE(p.app().StopTunnel(base::Background(), "user"));
  r = p.app().ConnectAuto(base::Background(), "auto_reconnect");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAppError(r.error())->Message, "user disconnected");
}

TEST(AutoSelectPlanBounds, ServiceNumbersAreClampedBeforeUse) {
  struct Case {
    const char* name;
    std::function<void(apirecords::AutoSelectPlan&)> edit;
    std::function<void(const apirecords::AutoSelectPlan&)> check;
  } cases[] = {
      {"sane plan unchanged", [](apirecords::AutoSelectPlan&) {},
       [](const apirecords::AutoSelectPlan& p) {
         EXPECT_EQ(p.TotalBudgetMs, 20000);
         EXPECT_EQ(p.ParallelProbe.Count, 3);
         EXPECT_EQ(p.PerAttemptTimeoutMs, 8000);
         EXPECT_TRUE(p.Candidates[0].Probe);
       }},
      {"probe count", [](apirecords::AutoSelectPlan& p) { p.ParallelProbe.Count = 100000; },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_EQ(p.ParallelProbe.Count, AutoSelectBounds::kMaxParallelProbes); }},
      {"probe timeout", [](apirecords::AutoSelectPlan& p) { p.ParallelProbe.TimeoutMs = int64_t{1} << 60; },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_EQ(p.ParallelProbe.TimeoutMs, AutoSelectBounds::kMaxProbeTimeoutMs); }},
      {"total budget", [](apirecords::AutoSelectPlan& p) { p.TotalBudgetMs = p.SoftNoticeMs = int64_t{1} << 62; },
       [](const apirecords::AutoSelectPlan& p) {
         EXPECT_EQ(p.TotalBudgetMs, AutoSelectBounds::kMaxTotalBudgetMs);
         EXPECT_EQ(p.SoftNoticeMs, AutoSelectBounds::kMaxTotalBudgetMs);
       }},
      {"attempt budget above the total", [](apirecords::AutoSelectPlan& p) { p.PerAttemptTimeoutMs = 50000; },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_EQ(p.PerAttemptTimeoutMs, 20000); }},
      {"attempt budget", [](apirecords::AutoSelectPlan& p) {
         p.TotalBudgetMs = p.PerAttemptTimeoutMs = 100000;
       },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_EQ(p.PerAttemptTimeoutMs, AutoSelectBounds::kMaxAttemptTimeoutMs); }},
      {"minimum to start", [](apirecords::AutoSelectPlan& p) { p.MinRemainingToStartMs = 999999; },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_EQ(p.MinRemainingToStartMs, 20000); }},
      {"candidates", [](apirecords::AutoSelectPlan& p) { p.Candidates.resize(1000, p.Candidates[0]); },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_EQ(p.Candidates.size(), AutoSelectBounds::kMaxCandidates); }},
      {"port 0", [](apirecords::AutoSelectPlan& p) { p.Candidates[0].Probe->Port = 0; },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_FALSE(p.Candidates[0].Probe); }},
      {"port 65536", [](apirecords::AutoSelectPlan& p) { p.Candidates[0].Probe->Port = 65536; },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_FALSE(p.Candidates[0].Probe); }},
      {"empty host", [](apirecords::AutoSelectPlan& p) { p.Candidates[0].Probe->Host = ""; },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_FALSE(p.Candidates[0].Probe); }},
      {"host with blanks", [](apirecords::AutoSelectPlan& p) { p.Candidates[0].Probe->Host = "a.test -x"; },
       [](const apirecords::AutoSelectPlan& p) { EXPECT_FALSE(p.Candidates[0].Probe); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apirecords::AutoSelectPlan plan;
    plan.SchemaVersion = 1;
    plan.Pool = "independent";
    plan.TotalBudgetMs = 20000;
    plan.SoftNoticeMs = 5000;
    plan.PerAttemptTimeoutMs = 8000;
    plan.ParallelProbe = {3, 2000};
    plan.Candidates = {apirecords::AutoSelectCandidate{"a", "s", "DE", "A", apirecords::AutoSelectProbe{"a.test", 443}}};
    c.edit(plan);
    c.check(ClampAutoSelectPlan(plan));
  }
}

TEST(AutoSelectPlanBounds, BatchesAndProbeAddresses) {
  auto cand = [](bool probe) {
    apirecords::AutoSelectCandidate c;
    if (probe) c.Probe = apirecords::AutoSelectProbe{"h", 1};
    return c;
  };
  // A (probe), B (none), C (probe), D (probe) with two probes a batch: A, B, C.
  EXPECT_EQ(AutoSelectBatchLength({cand(true), cand(false), cand(true), cand(true)}, 2), 3u);
  EXPECT_EQ(AutoSelectBatchLength({cand(false), cand(false), cand(false)}, 2), 3u) << "no probes: all";
  EXPECT_EQ(AutoSelectBatchLength({cand(true), cand(false)}, 3), 2u) << "fewer probes than the count: all";
  EXPECT_EQ(AutoSelectBatchLength({cand(true), cand(true)}, 1), 1u);

  EXPECT_EQ(JoinHostPort("node.test", 443), "node.test:443");
  EXPECT_EQ(JoinHostPort("::1", 8443), "[::1]:8443");
  EXPECT_EQ(JoinHostPort("[::1]", 8443), "[::1]:8443") << "never bracketed twice";

  EXPECT_TRUE(IsControlPlaneUnreachable(networkstatus::FailureError(networkstatus::NewFailure(networkstatus::Code::kAPIUnreachable))));
  EXPECT_TRUE(IsControlPlaneUnreachable(networkAppError("T1").AsError()));
  EXPECT_FALSE(IsControlPlaneUnreachable(networkAppError("V1").AsError()));
  EXPECT_FALSE(IsControlPlaneUnreachable(base::Error::New("x")));
}

TEST(AutoSelectPlanBounds, TheTLSPreProbe) {
  auto ok = endpoint(0ms);
  auto broken = endpoint(0ms, ProbeEndpoint::Mode::kReset);
  EXPECT_FALSE(DirectTLSProbe(base::Background(), "127.0.0.1", ok->Port()));
  EXPECT_TRUE(Eventually([&] { return ok->Handshakes() == 1; }));
  EXPECT_TRUE(DirectTLSProbe(base::Background(), "127.0.0.1", broken->Port()));
  EXPECT_TRUE(DirectTLSProbe(base::Background(), "127.0.0.1", ProbeEndpoint::ClosedPort()));
  // A handshake that does not come in time ends with the context.
  auto late = endpoint(5000ms);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  base::ScopedCancel done(cancel);
  const auto began = std::chrono::steady_clock::now();
  const base::Error e = DirectTLSProbe(ctx, "127.0.0.1", late->Port());
  EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

}  // namespace
}  // namespace tavro::desktop
