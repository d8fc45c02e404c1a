// The connect road of a whole App against the stand-in service and daemon
// (see connect_env.h): an independent node, candidates whose probes fail, a
// user stop while probing, the connect-run lock and the early switch on the
// daemon's evidence.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/app_error.h"
#include "desktop/connect_env.h"
#include "desktop/fast_switch.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/progress_board.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using connect_env::ConnectEnv;
using connect_env::contains;
using connect_env::node;

const std::vector<std::string> kOnePassingCandidate = {"configuring", "connecting", "probing", "idle"};

// The sequence number of the first request of the service on a path, or 0.
uint64_t firstSequence(standin::Service& svc, const std::string& method, const std::string& path) {
  for (const auto& r : svc.Requests()) {
    if (r.method == method && r.path == path) return r.sequence;
  }
  return 0;
}

TEST(Connect, AnIndependentNodeConnectsAfterItsProbeAndIsReportedThen) {
  ConnectEnv c;
  auto r = c.app().ConnectNode(base::Background(), " de-fra-1 ");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "connected");
  EXPECT_EQ(r->NodeID, "de-fra-1");
  EXPECT_FALSE(r->Switched);
  EXPECT_EQ(r->TriedNodes, 1);
  EXPECT_TRUE(r->ProbePassed);
  EXPECT_EQ(json::EncodeText(*r).find("\"notice\""), std::string::npos);
  EXPECT_EQ(c.Phases(), kOnePassingCandidate);
  for (const auto& p : c.Records()) {
    if (p.Phase == ConnectPhase::kIdle) continue;
    EXPECT_EQ(p.NodeID, "de-fra-1");
    EXPECT_EQ(p.Attempt, 1);
    EXPECT_EQ(p.TriedNodes, 1);
    EXPECT_FALSE(p.StartedAt.empty());
  }

  const std::string start = c.env().Last("StartTunnel");
  ASSERT_FALSE(start.empty());
  auto req = json::Parse(start);
  ASSERT_TRUE(req);
  const auto& p = (*req)["params"];
  EXPECT_EQ(p["nodeId"], "de-fra-1");
  ASSERT_TRUE(p.contains("allowLAN")) << "always present";
  auto settings = AppTestPeer::loadDesktopSettings(c.app());
  ASSERT_TRUE(settings);
  EXPECT_EQ(p["allowLAN"], settings->AllowLANEnabled);
  EXPECT_EQ(p["keepConnected"], true);
  ASSERT_TRUE(p.contains("routing"));
  const auto v = p["routing"]["version"].get<uint64_t>();
  EXPECT_EQ(p["routing"]["requestId"], "routing-" + std::to_string(v));
  ASSERT_TRUE(p.contains("bypassHosts"));
  EXPECT_EQ(p["bypassHosts"], json::Value::array({"127.0.0.1"})) << "the API base address's host";
  EXPECT_FALSE(p.contains("connectionId")) << "the report follows the tunnel";
  EXPECT_NE(p["configJson"].get<std::string>().find("fra1.nodes.tavro.test"), std::string::npos);

  // The probe went through the tunnel's SOCKS5 entry to the targets, and the
  // report came after it.
  const uint64_t probed = firstSequence(c.svc(), "GET", "/probe-a");
  const uint64_t reported = firstSequence(c.svc(), "POST", "/client/connect");
  ASSERT_NE(probed, 0u);
  ASSERT_NE(reported, 0u);
  EXPECT_LT(probed, reported);

  auto active = c.app().currentActiveConnection();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->NodeID, "de-fra-1");
  EXPECT_EQ(active->CountryCode, "DE");
  EXPECT_EQ(active->ConnectionID.rfind("conn-", 0), 0u) << active->ConnectionID;
  EXPECT_EQ(c.env().Count("StopTunnel"), 0u);

  // The preparation's steps, each in the support log, without a deadline.
  const std::string support = c.env().SupportLog();
  for (const char* step : {"host_discovery", "direct_route", "config"}) {
    EXPECT_NE(support.find(std::string("connect preparation step=") + step + " elapsed_ms="), std::string::npos)
        << step << "\n" << support;
  }
  EXPECT_NE(support.find("budget_remaining_ms=-1 context=active"), std::string::npos);

  // The next hand-off after a stop takes the next version.
  ASSERT_TRUE(c.app().StopTunnel(base::Background(), "user"));
  r = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_TRUE(r) << r.error().Text();
  auto again = json::Parse(c.env().Last("StartTunnel"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["params"]["routing"]["version"], v + 1);
  EXPECT_EQ((*again)["params"]["routing"]["requestId"], "routing-" + std::to_string(v + 1));
}

TEST(Connect, ThreeCandidatesFailingTheirProbesEndAsProbeFailed) {
  ConnectEnv c;
  c.ProbePasses(false);
  // Each failing probe's second round comes after 50 ms instead of 4 s.
  AppTestPeer::setProbeRoundGap(c.app(), std::chrono::milliseconds(50));
  // Before the first connect the record is the zero one, its phase empty.
  auto before = c.app().GetConnectProgress(base::Background());
  ASSERT_TRUE(before);
  EXPECT_EQ(base::ToWire(before->Phase), "");
  EXPECT_FALSE(AppTestPeer::connectInProgress(c.app()));
  auto r = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_FALSE(r);
  const AppError* e = AsAppError(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Kind, "probe_failed");
  EXPECT_EQ(e->TriedNodes, 3);
  EXPECT_EQ(e->NetworkCode, "V1");
  EXPECT_EQ(e->HelpID, 47);
  EXPECT_TRUE(e->Retryable);
  EXPECT_EQ(c.Phases(), (std::vector<std::string>{"configuring", "connecting", "probing", "switching", "configuring*",
                                                  "connecting*", "probing*", "switching", "configuring*",
                                                  "connecting*", "probing*", "failed"}));
  auto p = c.app().GetConnectProgress(base::Background());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Phase, ConnectPhase::kFailed);
  EXPECT_EQ(p->TriedNodes, 3);

  // Three tunnels, each stopped after its probe, and each node remembered.
  std::vector<std::string> started;
  for (const auto& call : connect_env::daemonCalls(c.env(), "StartTunnel")) started.push_back(call["params"]["nodeId"]);
  EXPECT_EQ(started, (std::vector<std::string>{"de-fra-1", "nl-ams-1", "jp-tyo-1"}));
  EXPECT_EQ(c.env().Count("StopTunnel"), 3u) << "each failed attempt is stopped";
  for (const char* id : {"de-fra-1", "nl-ams-1", "jp-tyo-1"}) {
    EXPECT_TRUE(AppTestPeer::failures(c.app()).IsRecent(id)) << id;
  }
  EXPECT_FALSE(c.app().currentActiveConnection());
  int failures = -1;
  AppTestPeer::runs(c.app()).WithManualChoice([&](ManualChoice& m) { failures = m.failures; });
  EXPECT_EQ(failures, 1) << "one failed manual connect";
}

TEST(Connect, AUserStopDuringProbingEndsTheRunAsCancelledAndStillStopsTheTunnel) {
  ConnectEnv c;
  c.ProbePasses(false);  // a probe that takes its two rounds
  base::Result<ConnectResultOutput> r = base::Fail(base::Error::New("not run"));
  std::jthread t([&] { r = c.app().ConnectNode(base::Background(), "de-fra-1"); });
  ASSERT_TRUE(c.AwaitPhase("probing")) << "the connect never reached its probe";
  auto stopped = c.app().StopTunnel(base::Background(), "user");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasAppErrorKind(r.error(), "cancelled")) << r.error().Text();
  EXPECT_EQ(c.env().Count("StartTunnel"), 1u) << "no next candidate after a stop";
  // The user's stop, and the run's own clean-up stop all the same.
  std::vector<std::string> reasons;
  for (const auto& call : connect_env::daemonCalls(c.env(), "StopTunnel")) reasons.push_back(call["params"]["reason"]);
  EXPECT_TRUE(contains(reasons, "user")) << testing::PrintToString(reasons);
  EXPECT_TRUE(contains(reasons, "connect-failed")) << testing::PrintToString(reasons);
  auto p = c.app().GetConnectProgress(base::Background());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Phase, ConnectPhase::kIdle);
  EXPECT_FALSE(c.app().currentActiveConnection());
  int failures = -1;
  AppTestPeer::runs(c.app()).WithManualChoice([&](ManualChoice& m) { failures = m.failures; });
  EXPECT_EQ(failures, 0) << "a cancelled run is no manual failure";
}

TEST(Connect, AConnectTheUserDidNotStartFailsAtOnceWhileARunHoldsTheLock) {
  ConnectEnv c;
  auto held = AppTestPeer::runs(c.app()).LockForConnect(base::Background(), AppTestPeer::runs(c.app()).Epoch(), false, false);
  ASSERT_TRUE(held);
  const auto began = std::chrono::steady_clock::now();
  auto r = c.app().ReconnectNode(base::Background(), "de-fra-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasAppErrorKind(r.error(), "service_unavailable")) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "no waiting";
  EXPECT_EQ(c.env().Count("StartTunnel"), 0u);
}

TEST(Connect, UnknownNodesAndCandidatesOfASection) {
  ConnectEnv c;
  auto r = c.app().ConnectNode(base::Background(), "nowhere-1");
  ASSERT_FALSE(r);
  const AppError* e = AsAppError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, "node_not_found");
  EXPECT_EQ(e->NodeID, "nowhere-1");

  ServerSnapshot snap;
  snap.response.Servers = {node("a"), node("b"), node("c"), node("d"), node("e")};
  auto ids = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : AppTestPeer::switchCandidates(c.app(), snap, node(id))) out.push_back(s.ID);
    return out;
  };
  EXPECT_EQ(ids("c"), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(ids("e"), (std::vector<std::string>{"e", "a", "b"}));
  snap.response.Servers[0].Locked = true;
  EXPECT_EQ(ids("e"), (std::vector<std::string>{"e", "b", "c"})) << "a locked server does not count";
}

TEST(FastSwitch, TheErrorTestsAsTheProbeFailure) {
  const base::Error e = InitialFastSwitchError("tcp_timeout", 3s);
  EXPECT_TRUE(base::Is(e, ErrTunnelProbeFailed));
  EXPECT_EQ(e.Text(), "initial fast switch: tcp_timeout");
  const auto* fs = base::As<InitialFastSwitch>(base::Wrap(e, "connect: "));
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Stage, "tcp_timeout");
}

TEST(FastSwitch, ACoreFailureWithoutPayloadMovesToTheNextCandidateEarly) {
  // Every tunnel reports a TCP timeout 1 s after it connects.
  ConnectEnv c({.scenario = R"({"connectDelayMs": 0, "coreFailure": {"stage": "tcp_timeout", "afterMs": 1000}})"});
  c.ProbePasses(false);
  const auto began = std::chrono::steady_clock::now();
  auto r = c.app().ConnectNode(base::Background(), "de-fra-1");
  const auto spent = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasAppErrorKind(r.error(), "probe_failed"));
  EXPECT_EQ(c.env().Count("StartTunnel"), 3u);
  EXPECT_LT(spent, 3 * 4s) << "each attempt ends before its probe's second round";
  const std::string journal = c.Journal();
  EXPECT_EQ(daemon_fixture::CountOf(journal, "\"initial_fast_switch\""), 3u) << journal;
  EXPECT_NE(journal.find("\"target_node\":\"nl-ams-1\""), std::string::npos);
  EXPECT_NE(journal.find("\"source\":\"none\""), std::string::npos) << "the last candidate has no target";
}

}  // namespace
}  // namespace tavro::desktop
