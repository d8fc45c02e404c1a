// The connect road of a whole App: the stand-in service answers the session,
// node configurations and reports, the stand-in daemon runs the tunnel with a
// real SOCKS5 entry (microsocks on 127.0.0.1:10808), and the probe goes
// through it to loopback HTTPS targets.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/app_error.h"
#include "desktop/app_fixture.h"
#include "desktop/fast_switch.h"
#include "httptransport/transport.h"
#include "standin_service.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using daemon_fixture::AppWithDaemon;

api::GroupedServer node(const std::string& id) {
  api::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.CountryCode = "DE";
  s.Protocols = {api::ServerProtocolEntry{"vless", id, 443, "online", std::nullopt}};
  return s;
}

// A stand-in service, an App in front of it, a snapshot of three nodes of one
// section and probe targets on the service's own HTTPS listener.
class ConnectEnv {
 public:
  explicit ConnectEnv(std::string scenario = R"({"connectDelayMs": 0})") {
    auto s = standin::Service::Start({});
    EXPECT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    ::setenv("TAVRO_API_BASE_URL", svc_->BaseURL().c_str(), 1);
    api::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    env_ = std::make_unique<AppWithDaemon>(AppWithDaemon::Options{.fakeClock = false,
                                                                  .scenario = std::move(scenario),
                                                                  .socks = true,
                                                                  .apiTransport = std::make_shared<api::Transport>(cfg)});
    ::unsetenv("TAVRO_API_BASE_URL");
    auto snap = std::make_shared<ServerSnapshot>();
    snap->response.Servers = {node("de-fra-1"), node("nl-ams-1"), node("jp-tyo-1")};
    {
      auto& st = AppTestPeer::servers(app());
      std::lock_guard l(st.mu);
      st.cache = snap;
    }
    ProbePasses(true);
  }

  App& app() { return env_->app(); }
  AppWithDaemon& env() { return *env_; }
  standin::Service& svc() { return *svc_; }

  // Targets on the service (any answer below 500 passes) or on a closed port.
  void ProbePasses(bool pass) {
    if (pass) {
      AppTestPeer::setProbe(app(), svc_->CACertPEM(), {svc_->BaseURL() + "probe-a", svc_->BaseURL() + "probe-b"});
    } else {
      AppTestPeer::setProbe(app(), svc_->CACertPEM(), {"https://127.0.0.1:9/a", "https://127.0.0.1:9/b"});
    }
  }

  // Phases the progress record showed, each change once, polled as the
  // interface does while fn runs; "*" marks a record of a later candidate.
  std::vector<std::string> Phases(const std::function<void()>& fn) {
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    std::thread poll([&] {
      while (!done) {
        auto p = app().GetConnectProgress(base::Background());
        const std::string phase = p ? p->Phase + (p->Switching ? "*" : "") : "";
        if (p && (seen.empty() || seen.back() != phase)) seen.push_back(phase);
        std::this_thread::sleep_for(1ms);
      }
    });
    fn();
    done = true;
    poll.join();
    auto p = app().GetConnectProgress(base::Background());
    if (p && (seen.empty() || seen.back() != p->Phase)) seen.push_back(p->Phase);
    return seen;
  }

 private:
  std::unique_ptr<standin::Service> svc_;
  std::unique_ptr<AppWithDaemon> env_;
};

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

TEST(Connect, AnIndependentNodeConnectsAfterItsProbeAndIsReportedThen) {
  ConnectEnv c;
  base::Result<ConnectResultOutput> r = base::Fail(base::Error::New("not run"));
  const auto phases = c.Phases([&] { r = c.app().ConnectNode(base::Background(), " de-fra-1 "); });
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "connected");
  EXPECT_EQ(r->NodeID, "de-fra-1");
  EXPECT_FALSE(r->Switched);
  EXPECT_EQ(r->TriedNodes, 1);
  EXPECT_TRUE(r->ProbePassed);
  EXPECT_EQ(json::EncodeText(*r).find("\"notice\""), std::string::npos);

  // Progress configuring, connecting, probing, idle (fast phases may slip
  // between two polls; probing lasts a probe round trip and is always seen).
  EXPECT_TRUE(contains(phases, "probing")) << testing::PrintToString(phases);
  EXPECT_EQ(phases.back(), "idle");
  auto pos = [&](const std::string& p) { return std::find(phases.begin(), phases.end(), p) - phases.begin(); };
  if (contains(phases, "connecting")) {
    EXPECT_LT(pos("connecting"), pos("probing"));
  }

  const std::string start = c.env().Last("StartTunnel");
  ASSERT_FALSE(start.empty());
  auto req = json::Parse(start);
  ASSERT_TRUE(req);
  const auto& p = (*req)["params"];
  EXPECT_EQ(p["nodeId"], "de-fra-1");
  ASSERT_TRUE(p.contains("allowLAN")) << "always present";
  auto settings = c.app().loadDesktopSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(p["allowLAN"], settings->AllowLANEnabled);
  EXPECT_EQ(p["keepConnected"], true);
  ASSERT_TRUE(p.contains("routing"));
  const auto v = p["routing"]["version"].get<uint64_t>();
  EXPECT_EQ(p["routing"]["requestId"], "routing-" + std::to_string(v));
  ASSERT_TRUE(p.contains("bypassHosts"));
  EXPECT_EQ(p["bypassHosts"], json::Value::array({"127.0.0.1"}));
  EXPECT_FALSE(p.contains("connectionId")) << "the report follows the tunnel";
  EXPECT_NE(p["configJson"].get<std::string>().find("fra1.nodes.tavro.test"), std::string::npos);

  auto active = c.app().currentActiveConnection();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->NodeID, "de-fra-1");
  EXPECT_EQ(active->CountryCode, "DE");
  EXPECT_EQ(c.env().Count("StopTunnel"), 0u);

  // A second hand-off takes the next version.
  const auto next = c.app().routingSelection(routing::DefaultPreferences());
  EXPECT_EQ(next.version, v + 1);
}

TEST(Connect, ThreeCandidatesFailingTheirProbesEndAsProbeFailed) {
  ConnectEnv c;
  c.ProbePasses(false);
  base::Result<ConnectResultOutput> r = base::Fail(base::Error::New("not run"));
  const auto phases = c.Phases([&] { r = c.app().ConnectNode(base::Background(), "de-fra-1"); });
  ASSERT_FALSE(r);
  const AppError* e = AsAppError(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Kind, "probe_failed");
  EXPECT_EQ(e->TriedNodes, 3);
  EXPECT_EQ(e->NetworkCode, "V1");
  EXPECT_TRUE(e->Retryable);
  EXPECT_EQ(c.env().Count("StartTunnel"), 3u);
  EXPECT_EQ(c.env().Count("StopTunnel"), 3u) << "each failed attempt is stopped";
  // "switching" lasts only from a failed attempt's clean-up to the next
  // candidate's start; every later candidate shows as switching.
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "probing*"), 2) << testing::PrintToString(phases);
  EXPECT_TRUE(contains(phases, "probing")) << testing::PrintToString(phases);
  EXPECT_EQ(phases.back(), "failed");
  auto p = c.app().GetConnectProgress(base::Background());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TriedNodes, 3);
  EXPECT_FALSE(c.app().currentActiveConnection());
  // Each node is in the failure memory now, so a second connect tries one.
  c.ProbePasses(true);
  r = c.app().ConnectNode(base::Background(), "nl-ams-1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->TriedNodes, 1);
}

TEST(Connect, AUserStopDuringProbingEndsTheRunAsCancelledAndStillStopsTheTunnel) {
  ConnectEnv c;
  c.ProbePasses(false);  // a probe that takes its two rounds
  base::Result<ConnectResultOutput> r = base::Fail(base::Error::New("not run"));
  std::thread t([&] { r = c.app().ConnectNode(base::Background(), "de-fra-1"); });
  for (;;) {
    auto p = c.app().GetConnectProgress(base::Background());
    if (p && p->Phase == "probing") break;
    std::this_thread::sleep_for(1ms);
  }
  auto stopped = c.app().StopTunnel(base::Background(), "user");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasAppErrorKind(r.error(), "cancelled")) << r.error().Text();
  EXPECT_EQ(c.env().Count("StartTunnel"), 1u) << "no next candidate after a stop";
  EXPECT_GE(c.env().Count("StopTunnel"), 1u);
  auto p = c.app().GetConnectProgress(base::Background());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Phase, "idle");
  EXPECT_FALSE(c.app().currentActiveConnection());
}

TEST(Connect, AConnectTheUserDidNotStartFailsAtOnceWhileARunHoldsTheLock) {
  ConnectEnv c;
  auto held = c.app().lockConnectRun(base::Background(), c.app().currentConnectionEpoch(), false, false);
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
    for (const auto& s : c.app().switchCandidates(snap, node(id))) out.push_back(s.ID);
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
  ConnectEnv c(R"({"connectDelayMs": 0, "coreFailure": {"stage": "tcp_timeout", "afterMs": 1000}})");
  c.ProbePasses(false);
  const auto began = std::chrono::steady_clock::now();
  auto r = c.app().ConnectNode(base::Background(), "de-fra-1");
  const auto spent = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasAppErrorKind(r.error(), "probe_failed"));
  EXPECT_EQ(c.env().Count("StartTunnel"), 3u);
  EXPECT_LT(spent, 3 * 4s) << "each attempt ends before its probe's second round";
  const std::string journal = [&] {
    std::ifstream in(c.env().dir().File("logs/diagnostics.jsonl"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  EXPECT_EQ(daemon_fixture::CountOf(journal, "\"initial_fast_switch\""), 3u) << journal;
  EXPECT_NE(journal.find("\"target_node\":\"nl-ams-1\""), std::string::npos);
  EXPECT_NE(journal.find("\"source\":\"none\""), std::string::npos) << "the last candidate has no target";
}

}  // namespace
}  // namespace tavro::desktop
