// The connect road alone, over recorded peers on a fake clock: a WireGuard
// node is reported before its tunnel; a failed probe tears the attempt down
// (stop, disconnect report) and moves on to the next candidate; any other
// failure ends the sequence with its own clean-up; a daemon that cannot be
// made idle stops the sequence before any attempt.
#include "desktop/connect/connect_road.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/wire_enum.h"
#include "desktop/app_error.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect_failure.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// Each successful preparation decodes this text and replaces only the id, so "wg" itself never
// reaches the log. Its protocol is the one in the start lines, and it decides that the report
// comes before the start and that the probe is direct.
constexpr const char* kWireGuardNode =
    R"({"id":"wg","name":"W","host":"2001:db8::1","port":51820,"protocol":"wireguard","config":{)"
    R"("private_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
    R"("public_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","address":"10.7.0.2"}})";

// Locked keeps its default here; the test of the requested node sets it on one entry to make that
// node refused.
apirecords::GroupedServer candidate(const std::string& id) {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.Country = "DE";
  return s;
}

// The road's peers: each call the road makes is one line of the log.
class RoadPeers {
 public:
  // The hooks capture this and the options point at members, so an object of this class has to
  // stay where it was built. The road is made last, once every hook is in place, because the
  // options are moved into it.
  RoadPeers() {
    ConnectRoadOptions o;
    o.clock = &clock_;
    o.progress = &progress_;
    o.evidence = &evidence_;
    o.hostNetwork = false;
    daemonHooks(o);
    serviceHooks(o);
    o.preparerOptions = [this] {
      config::ConnectionPreparerOptions p;
      p.serverService = [this](const base::Context&, const std::string& id) -> base::Result<apirecords::ServerInfo> {
        // The failure comes before anything is reported or started, so an attempt on such a node
        // leaves no line in the log.
        if (prepareFails_.count(id)) return base::Fail(base::Error::New("node config unavailable"));
        auto info = json::DecodeText<apirecords::ServerInfo>(kWireGuardNode);
        if (!info) return base::Fail(info.error());
        // Without this the prepared node would be called "wg", and the start lines and the probe's
        // verdict could not be matched to a candidate.
        info->ID = id;
        return *info;
      };
      p.deviceIDProvider = [](const base::Context&) -> base::Result<std::string> { return std::string("dev-1"); };
      return p;
    };
    o.probe = [this](const base::Context&, bool direct) {
      reachability::Result r;
      // The probe is not told which node it tests, so the verdict follows current_, which
      // startTunnel set last. With passes_ = {"b"} the probe after a's start fails and the one
      // after b's start passes.
      r.passed = passes_.count(current_) > 0;
      // This count comes back through updateActiveConnection as the "probe_success:2" line of a
      // passed probe.
      r.distinct_success = r.passed ? 2 : 0;
      log(std::string("probe:") + current_ + (direct ? ":direct" : ":socks"));
      return r;
    };
    o.recordFailedNode = [this](const std::string& id) { log("failed:" + id); };
    o.recordPreflightFailure = [this](const std::string& stage, const base::Error&) { log("preflight:" + stage); };
    o.recordAutomaticSwitches = [this](int64_t n) { log("switches:" + std::to_string(n)); };
    requestHooks(o);
    road_ = std::make_unique<ConnectRoad>(std::move(o));
  }

  // Enters at the sequence itself, so the checks of a requested node, the list reads and the
  // manual result stay out of these logs. ConnectNode goes through ForNode, where they do appear.
  base::Result<ConnectResultOutput> Connect(const std::vector<std::string>& ids) {
    std::vector<apirecords::GroupedServer> candidates;
    for (const auto& id : ids) candidates.push_back(candidate(id));
    return road_->Sequence(base::Background(), snapshot_, candidates, false);
  }
  base::Result<ConnectResultOutput> ConnectNode(const std::string& id) { return road_->ForNode(base::Background(), id); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  ConnectProgress Progress() { return progress_.Snapshot(); }
  std::optional<AttemptEvidenceList::Record> Evidence(int64_t index) { return evidence_.Get(index); }

  // These sets hold node ids and are filled before the connect. While passes_ is empty each probe
  // fails, whereas the three sets after it are empty for steps that succeed.
  std::set<std::string> passes_;
  std::set<std::string> prepareFails_;
  std::set<std::string> startFails_;
  std::set<std::string> reportFails_;
  // A default base::Error means no error, so each of these four checks passes until a test sets
  // its field.
  base::Error idleErr_;
  base::Error networkErr_;
  base::Error configErr_;
  base::Error sessionErr_;
  // The server list the requested connects run on.
  std::shared_ptr<ServerSnapshot> list_ = std::make_shared<ServerSnapshot>();

 private:
  void log(const std::string& line) {
    std::lock_guard lock(mu_);
    log_.push_back(line);
  }
  void requestHooks(ConnectRoadOptions& o) {
    o.networkCheck = [this](const base::Context&) { return networkErr_; };
    o.configBlocked = [this] { return configErr_; };
    o.ensureSession = [this](const base::Context&) { return sessionErr_; };
    o.snapshotForRefresh = [this](const base::Context&, bool force)
        -> base::Result<std::shared_ptr<const ServerSnapshot>> {
      // Both reads answer with the same list_, so a node that is missing or locked on the first
      // read is still so after the forced one. That is how a case gets "list", "list:forced" and
      // then a refusal.
      log(force ? "list:forced" : "list");
      return std::shared_ptr<const ServerSnapshot>(list_);
    };
    o.manualResult = [this](const base::Context&, const base::Error& err) { log(err ? "manual:failed" : "manual:ok"); };
  }
  void daemonHooks(ConnectRoadOptions& o) {
    o.ensureTunnelIdle = [this](const base::Context&) { return idleErr_; };
    o.startTunnel = [this](const base::Context&, uint64_t, const ipc::StartTunnelParams& p)
        -> base::Result<TunnelStart> {
      // Set and logged before the refusal below, so a start that the daemon refuses still leaves
      // its "start:" line.
      current_ = p.node_id;
      log("start:" + p.node_id + ":" + p.protocol + (p.keep_connected ? ":keep" : ""));
      if (startFails_.count(p.node_id)) return base::Fail(base::Error::New("daemon refused the start"));
      return TunnelStart{"attempt-" + p.node_id, "connecting"};
    };
    o.stopTunnel = [this](const base::Context&, StopTrigger trigger, DisconnectReason reason) {
      // The trigger is written with hyphens and the reason in its wire form, so a failed probe
      // reads "stop:probe-failed:probe_failed" and a failed start
      // "stop:connect-failed:probe_failed".
      log("stop:" + StopTriggerValue(trigger).Text() + ":" + std::string(base::ToWire(reason)));
      return base::Error();
    };
    o.syncKillSwitch = [this](const base::Context&, KillSwitchMode mode) {
      log("kill:" + std::string(base::ToWire(mode)));
      return base::Error();
    };
  }
  void serviceHooks(ConnectRoadOptions& o) {
    o.reportConnect = [this](const base::Context&, apirecords::ConnectRequest& request,
                             bool) -> base::Result<ConnectReport> {
      // Logged before the failure is chosen, so a refused report is visible too. The id given
      // back, "conn-a" for node a, is the one that the active and disconnect lines must repeat.
      log("report:" + request.NodeID);
      if (reportFails_.count(request.NodeID)) return base::Fail(base::Error::New("service unavailable"));
      return ConnectReport{"conn-" + request.NodeID, "connected", std::nullopt};
    };
    o.reportDisconnect = [this](const base::Context&, const std::string& connectionID, const std::string&,
                                const std::string& reason, const apirecords::ConnectRequest&) {
      log("disconnect:" + connectionID + ":" + reason);
    };
    o.setActiveConnection = [this](const ActiveConnection& r) {
      active_ = r;
      log("active:" + r.NodeID + ":" + r.ConnectionID);
    };
    o.updateActiveConnection = [this](const std::function<void(ActiveConnection&)>& edit) {
      // Without an active connection the edit is dropped and nothing is logged, so a
      // "probe_success" line also proves that setActiveConnection came first.
      if (!active_) return;
      edit(*active_);
      log("probe_success:" + std::to_string(active_->ProbeSuccess));
    };
    o.takeActiveConnection = [this] {
      log("take");
      // The answer tells whether there was a connection to take. It is read before the reset, and
      // a second take then answers false.
      const bool had = active_.has_value();
      active_.reset();
      return had;
    };
  }

  base::FakeClock clock_;
  ProgressBoard progress_;
  AttemptEvidenceList evidence_;
  ServerSnapshot snapshot_;
  // Declared after the clock, the progress board and the evidence list that it points to, so it is
  // destroyed before them.
  std::unique_ptr<ConnectRoad> road_;
  std::string current_;
  std::optional<ActiveConnection> active_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST(ConnectRoadUnit, AFailedProbeMovesToTheNextCandidate) {
  RoadPeers peers;
  peers.passes_ = {"b"};
  auto r = peers.Connect({"a", "b"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Status, "connected");
  EXPECT_EQ(r->NodeID, "b");
  EXPECT_TRUE(r->Switched);
  // Two nodes tried make one switch, which is the "switches:1" at the end of the log.
  EXPECT_EQ(r->TriedNodes, 2);
  EXPECT_TRUE(r->ProbePassed);
  EXPECT_EQ(peers.Log(), (std::vector<std::string>{
                             // The WireGuard node is reported first, probed directly.
                             "report:a", "start:a:wireguard:keep", "active:a:conn-a", "probe:a:direct",
                             // The failed attempt's clean-up, then the next candidate.
                             "take", "stop:probe-failed:probe_failed", "disconnect:conn-a:probe_failed", "failed:a",
                             "report:b", "start:b:wireguard:keep", "active:b:conn-b", "probe:b:direct",
                             "probe_success:2", "switches:1"}));
  EXPECT_EQ(peers.Progress().Phase, ConnectPhase::kIdle);
  // Evidence is indexed by attempt from 0, so a's failure stays readable after b has connected.
  auto first = peers.Evidence(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->NodeID, "a");
  EXPECT_EQ(first->FailureReason, AttemptFailure::kProbeFailed);
  auto second = peers.Evidence(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->NodeID, "b");
  EXPECT_NE(second->FailureReason, AttemptFailure::kProbeFailed);
}

TEST(ConnectRoadUnit, EveryProbeFailedGivesTheProbeFailure) {
  RoadPeers peers;
  // passes_ is left empty, so both probes fail and the candidates run out.
  auto r = peers.Connect({"a", "b"});
  ASSERT_FALSE(r);
  const AppError* e = AsAppError(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Kind, "probe_failed");
  EXPECT_EQ(e->NetworkCode, "V1");
  EXPECT_EQ(e->TriedNodes, 2);
  const auto progress = peers.Progress();
  EXPECT_EQ(progress.Phase, ConnectPhase::kFailed);
  // The progress board must agree with the error: both count the two nodes.
  EXPECT_EQ(progress.TriedNodes, 2);
  const auto log = peers.Log();
  // Both nodes are reported as failed, the last one too, although no candidate follows it.
  EXPECT_NE(std::find(log.begin(), log.end(), "failed:a"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "failed:b"), log.end());
}

// Any failure other than the probe's ends the sequence on its first
// candidate, with the clean-up that its step needs.
TEST(ConnectRoadUnit, OtherFailuresEndTheSequenceWithTheirCleanUp) {
  struct Case {
    const char* name;
    // A plain function pointer, so the arranging lambdas cannot capture; each gets the fresh peers
    // of its own case.
    void (*arrange)(RoadPeers&);
    std::vector<std::string> log;
  };
  // The clean-up grows with the progress of the attempt: nothing after a failed preparation, the
  // kill switch after a failed report, a stop and a disconnect report after a failed start. No row
  // has a "take", since no connection had been made active, and none has "failed:a", which belongs
  // to failed probes.
  const Case cases[] = {
      {"the preparation failed: nothing started, nothing to undo",
       [](RoadPeers& p) { p.prepareFails_ = {"a"}; },
       {}},
      {"the first report failed: only the kill switch is handed back",
       [](RoadPeers& p) { p.reportFails_ = {"a"}; },
       {"report:a", "kill:disconnected"}},
      {"the tunnel start failed: stopped, and the reported connection ended",
       [](RoadPeers& p) { p.startFails_ = {"a"}; },
       {"report:a", "start:a:wireguard:keep", "stop:connect-failed:probe_failed", "disconnect:conn-a:probe_failed"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RoadPeers peers;
    // Both nodes would pass their probe, so a sequence that wrongly went on to b would connect and
    // fail the check on r.
    peers.passes_ = {"a", "b"};
    k.arrange(peers);
    auto r = peers.Connect({"a", "b"});
    ASSERT_FALSE(r);
    EXPECT_FALSE(base::Is(r.error(), ErrTunnelProbeFailed)) << r.error().Text();
    EXPECT_EQ(peers.Log(), k.log);
    EXPECT_EQ(peers.Progress().Phase, ConnectPhase::kFailed);
    EXPECT_EQ(peers.Progress().TriedNodes, 1);
    EXPECT_FALSE(peers.Evidence(1)) << "the second candidate was never tried";
  }
  // A failed preparation leaves the log empty, but the attempt had begun, so its evidence record
  // must exist and name the configuration as the cause.
  RoadPeers peers;
  peers.prepareFails_ = {"a"};
  (void)peers.Connect({"a"});
  auto ev = peers.Evidence(0);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->TerminalState, AttemptState::kFailed);
  EXPECT_EQ(ev->FailureReason, AttemptFailure::kConfigFailed);
}

TEST(ConnectRoadUnit, ADaemonThatStaysBusyStopsTheSequenceFirst) {
  RoadPeers peers;
  peers.passes_ = {"a"};
  // The node would pass its probe, so the busy daemon is the only reason to fail. The stop comes
  // before the first attempt, hence no report, no start and no evidence record.
  peers.idleErr_ = ErrTunnelCleanupIncomplete;
  auto r = peers.Connect({"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(peers.Log(), std::vector<std::string>{"preflight:tunnel_idle"});
  EXPECT_FALSE(peers.Evidence(0));
}

// A requested node passes its staged checks in order; the first that fails
// ends the connect before any attempt, journaled with its stage.
TEST(ConnectRoadUnit, ARequestedNodeStopsAtTheFirstFailedCheck) {
  struct Case {
    const char* name;
    const char* node;
    void (*arrange)(RoadPeers&);
    std::vector<std::string> log;
    const char* kind;  // the AppError's kind; empty: none expected
  };
  // The rows follow the order of the checks: network, configuration, session, server list,
  // authorization. The first three show no "list" line because the list is read only after them,
  // and the last two read it twice before they give up.
  const Case cases[] = {
      {"no network", "a", [](RoadPeers& p) { p.networkErr_ = base::Error::New("offline"); },
       {"preflight:network_check"}, ""},
      {"blocked by the configuration", "a",
       [](RoadPeers& p) {
         AppError e;
         e.Kind = "maintenance";
         p.configErr_ = e.AsError();
       },
       {"preflight:config"}, "maintenance"},
      {"no session", "a", [](RoadPeers& p) { p.sessionErr_ = base::Error::New("session refused"); },
       {"preflight:session"}, ""},
      {"a node on neither list", "zz", [](RoadPeers&) {}, {"list", "list:forced", "preflight:servers"},
       "node_not_found"},
      {"a locked node, still locked on the fresh list", "locked", [](RoadPeers&) {},
       {"list", "list:forced", "preflight:authorize"}, "access_denied"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RoadPeers peers;
    peers.passes_ = {"a"};
    // The known nodes are "a" and "locked", so "zz" is found on neither read.
    peers.list_->response.Servers = {candidate("a"), candidate("locked")};
    peers.list_->response.Servers[1].Locked = true;
    k.arrange(peers);
    auto r = peers.ConnectNode(k.node);
    ASSERT_FALSE(r);
    EXPECT_EQ(peers.Log(), k.log);
    // An empty kind means that the case expects a plain error, so only the log is compared.
    if (*k.kind) {
      EXPECT_TRUE(HasAppErrorKind(r.error(), k.kind)) << r.error().Text();
    }
    EXPECT_FALSE(peers.Evidence(0)) << "no attempt began";
  }

  RoadPeers peers;
  peers.passes_ = {"a"};
  peers.list_->response.Servers = {candidate("a")};
  // The id is padded on purpose: the node is found only if the blanks are dropped before the
  // lookup.
  auto r = peers.ConnectNode(" a ");
  ASSERT_TRUE(r) << r.error().Text();
  const auto log = peers.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "list");
  // The manual result is reported after the whole sequence, so it is the last line, behind the
  // probe's own.
  EXPECT_EQ(log.back(), "manual:ok");
}

}  // namespace
}  // namespace tavro::desktop
