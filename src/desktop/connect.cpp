// Connect request: the run frame of a requested connect (sandbox preflight,
// connect-run lock, connection run), the staged checks before the sequence
// (network, remote configuration, session, server snapshot, access) and the
// candidate list, plus the one progress record the interface polls.
#include <algorithm>

#include "access/policy.h"
#include "appconfig/manager.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/node_lookup.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect_candidates.h"
#include "desktop/session_hooks.h"
#include "traffic/merger.h"
#include "desktop/recovery/ladder.h"
#include "desktop/sandbox_preflight.h"

namespace tavro::desktop {

namespace {

const apirecords::GroupedServer* findNode(const ServerSnapshot* snap, const std::string& id) {
  if (!snap) return nullptr;
  for (const auto& s : snap->response.Servers) {
    if (access::NodeID(s) == id) return &s;
  }
  return nullptr;
}

// The snapshot's sections; a snapshot stored without them gets them built.
std::vector<access::Section> sectionsOf(const ServerSnapshot& snapshot, const access::AccessContext& ac) {
  if (!snapshot.sections.empty()) return snapshot.sections;
  return access::BuildSections(snapshot.response.Servers, ac, access::SectionTitles{});
}

AppError nodeNotFound(const std::string& id) {
  AppError e;
  e.Kind = "node_not_found";
  e.Message = "node not found";
  e.NodeID = id;
  return e;
}

}  // namespace

base::Result<ConnectProgressOutput> App::GetConnectProgress(const base::Context&) {
  return progress_->Snapshot();
}

void App::setProgress(const std::function<void(ConnectProgressOutput&)>& mutate) {
  progress_->Set(mutate);
}

base::Result<ConnectResultOutput> App::ConnectNode(const base::Context& ctx, const std::string& nodeID) {
  return connectRequestedNode(ctx, nodeID, true);
}

base::Result<ConnectResultOutput> App::ReconnectNode(const base::Context& ctx, const std::string& nodeID) {
  return connectRequestedNode(ctx, nodeID, false);
}

base::Result<ConnectResultOutput> App::connectRequestedNode(const base::Context& ctx, const std::string& nodeID,
                                                            bool userStarted) {
  if (base::Error e = sandboxPreflight().Check(ctx)) return base::Fail(e);
  const base::Context reported = beginReportingConnect(ctx, "manual");
  auto r = inConnectRun(reported, userStarted, [&](const base::Context& run, uint64_t epoch) {
    const auto funnelDone = funnelConnectBegin();
    auto result = [&]() -> base::Result<ConnectResultOutput> {
      if (!userStarted) return connectNodeForRun(run, nodeID);
      // A person's connect carries its trace: the origin, and why each
      // alternative was chosen. A failed probe of the origin begins a
      // recovery run, which then decides what follows the connect.
      auto trace = std::make_shared<LadderTrace>();
      trace->initial = true;
      trace->origin.NodeID = std::string(base::TrimSpace(nodeID));
      auto connected = connectNodeForRun(base::WithValue(run, ladderTraceKey, trace), nodeID);
      if (trace->id == 0) return connected;
      if (connected) {
        ladder_->ManualSwitched(run, trace->origin.NodeID, connected->NodeID);
        return connected;
      }
      return ladder_->InitialFailure(run, trace, epoch, connected.error());
    }();
    funnelDone(run, result ? base::Error() : result.error());
    return result;
  });
  if (!r) reportingConnectFailedContext(reported, r.error());
  return r;
}

base::Result<ConnectResultOutput> App::inConnectRun(const base::Context& ctx, bool userStarted,
                                                    const ConnectRunBody& body) {
  // A person's connect takes over from a running recovery run, and may then
  // wait a little for its round to give the lock back.
  const bool supersededLadder = userStarted && ladder_->Supersede();
  const uint64_t epoch = currentConnectionEpoch();
  auto guard = runs_->LockForConnect(ctx, epoch, userStarted, supersededLadder);
  if (!guard) return base::Fail(wrapError(guard.error()));
  auto run = beginConnectionRun(ctx, userStarted, epoch);
  if (!run) return base::Fail(run.error());
  // Ends the run before the lock goes back (declared after the guard).
  base::ScopedCancel finish(run->finish);
  return body(run->ctx, epoch);
}

access::AccessContext App::accessContextOf(const ServerSnapshot& snapshot) {
  access::AccessContext ac;
  ac.FreeSharedNodesEnabled = appConfig_ && appConfig_->Current().Flags.FreeSharedNodesEnabled;
  ac.NetworkAccess = snapshot.response.NetworkAccess;
  return ac;
}

base::Error App::authorizeNode(const base::Context&, const ServerSnapshot& snapshot, const apirecords::GroupedServer& server) {
  const access::Category category = access::CategoryOf(server);
  const auto verdict = access::EvaluateNodeAccess(accessContextOf(snapshot), server);
  if (!verdict.Allowed) {
    AppError e;
    e.Kind = verdict.Reason == access::VerdictReason::kTrafficExceeded ? "traffic_exceeded" : "access_denied";
    e.Reason = std::string(base::ToWire(verdict.Reason));
    e.UpgradePrompt = verdict.UpgradePrompt;
    e.NodeID = access::NodeID(server);
    e.Message = "connection not allowed: " + std::string(base::ToWire(verdict.Reason));
    return e.AsError();
  }
  if ((category == access::Category::kIndependentPro || category == access::Category::kIndependentFree ||
       category == access::Category::kLegacy) &&
      traffic_) {
    auto [state, known] = traffic_->Current();
    if (known) {
      if (base::Error gate = traffic::ConnectionGate(true, state)) {
        AppError e;
        e.Kind = "traffic_exceeded";
        e.Reason = "traffic_exceeded";
        e.Message = gate.Text();
        return e.AsError();
      }
    }
  }
  return {};
}

std::vector<apirecords::GroupedServer> App::switchCandidates(const ServerSnapshot& snapshot,
                                                      const apirecords::GroupedServer& server) {
  std::vector<apirecords::GroupedServer> out{server};
  if (access::IsWireGuardServer(server)) return out;
  const std::string id = access::NodeID(server);
  const auto ac = accessContextOf(snapshot);
  const auto sections = sectionsOf(snapshot, ac);
  for (const auto& section : sections) {
    const auto& list = section.Servers;
    auto at = std::find_if(list.begin(), list.end(), [&](const auto& s) { return access::NodeID(s) == id; });
    if (at == list.end()) continue;
    const size_t start = static_cast<size_t>(at - list.begin());
    for (size_t step = 1; step < list.size() && out.size() < 3; ++step) {
      const auto& s = list[(start + step) % list.size()];
      const std::string sid = access::NodeID(s);
      if (sid == id || s.Locked || access::IsWireGuardServer(s)) continue;
      if (failureMemory_ && failureMemory_->IsRecent(sid)) continue;
      if (!access::EvaluateAccess(ac, access::CategoryOf(s), s.Locked).Allowed) continue;
      out.push_back(s);
    }
    break;
  }
  return out;
}

base::Result<ConnectResultOutput> App::connectNodeForRun(const base::Context& ctx, const std::string& rawID) {
  if (base::Error e = sandboxPreflight().Check(ctx)) return base::Fail(e);
  std::string stage = "network_check";
  auto fail = [&](const base::Error& err) -> base::Result<ConnectResultOutput> {
    if (!ctx.Done()) recordPreflightFailure(stage, err);
    return base::Fail(err);
  };
  if (base::Error e = apiClient_->gate().CheckNetwork(ctx)) return fail(wrapError(e));

  const std::string id(base::TrimSpace(rawID));
  writeDiagnosticLog("connect requested node_id=" + id);

  stage = "config";
  if (base::Error e = connectBlockedByConfig()) return fail(e);

  stage = "session";
  if (auto s = session_->EnsureSession(ctx); !s) return fail(wrapError(classifyConnectFailure(ctx, s.error())));

  stage = "servers";
  auto located = locateNode(ctx, id);
  if (!located) return fail(located.error());
  const std::shared_ptr<const ServerSnapshot> snap = located->snap;
  const apirecords::GroupedServer* found = located->server;
  const base::Error fetchErr = located->fetchErr;

  stage = "authorize";
  if (fetchErr) {
    base::Error classified = classifyConnectFailure(ctx, fetchErr);
    if (IsNetworkFailure(classified)) return fail(wrapError(classified));
  }
  if (base::Error e = authorizeNode(ctx, *snap, *found)) return fail(e);

  stage = "sequence";
  const std::vector<apirecords::GroupedServer> candidates = requestedCandidates(ctx, *snap, *found);
  auto result = connectSequence(ctx, *snap, candidates, false);
  if (ctx.Done() && !result && !prohibitedRecoveryError(result.error())) {
    setProgress([](ConnectProgressOutput& p) {
      p = ConnectProgressOutput{};
      p.Phase = ConnectPhase::kIdle;
    });
    return base::Fail(wrapError(ctx.Err()));
  }
  manualResult(ctx, result ? base::Error() : result.error());
  return result;
}

// The snapshot holding the node: the stored one, refreshed when it lacks the
// node or when it refuses the node (which a newer list may allow).
base::Result<NodeOnSnapshot> App::locateNode(const base::Context& ctx, const std::string& id) {
  NodeOnSnapshot at;
  auto take = [&](bool force) {
    auto r = serverSnapshotForRefresh(ctx, force, nullptr);
    if (r) {
      at.snap = *r;
      at.fetchErr = {};
    } else {
      at.fetchErr = r.error();
    }
  };
  take(false);
  if (!at.snap) {
    return base::Fail(
        wrapError(classifyConnectFailure(ctx, at.fetchErr ? at.fetchErr : base::Error::New("no server list"))));
  }
  at.server = findNode(at.snap.get(), id);
  if (!at.server) {
    take(true);
    if (!at.snap) return base::Fail(wrapError(classifyConnectFailure(ctx, at.fetchErr)));
    at.server = findNode(at.snap.get(), id);
    if (!at.server) {
      if (at.fetchErr) return base::Fail(wrapError(classifyConnectFailure(ctx, at.fetchErr)));
      return base::Fail(nodeNotFound(id).AsError());
    }
  } else if (!at.fetchErr && authorizeNode(ctx, *at.snap, *at.server)) {
    auto r = serverSnapshotForRefresh(ctx, true, nullptr);
    if (!r) return base::Fail(wrapError(classifyConnectFailure(ctx, r.error())));
    at.snap = *r;
    at.server = findNode(at.snap.get(), id);
    if (!at.server) return base::Fail(nodeNotFound(id).AsError());
  }
  return at;
}

// A person's connect tries the node's own region; any other caller the
// node's section.
std::vector<apirecords::GroupedServer> App::requestedCandidates(const base::Context& ctx, const ServerSnapshot& snap,
                                                         const apirecords::GroupedServer& node) {
  const auto trace = ladderTraceOf(ctx);
  if (!trace || !trace->initial) return switchCandidates(snap, node);
  const auto ac = accessContextOf(snap);
  auto eligible = [&](const apirecords::GroupedServer& s) {
    if (s.Locked) return false;
    if (failureMemory_ && failureMemory_->IsRecent(access::NodeID(s))) return false;
    return access::EvaluateAccess(ac, access::CategoryOf(s), s.Locked).Allowed;
  };
  std::vector<apirecords::GroupedServer> candidates{node};
  trace->sources.clear();
  for (auto& c : ladderSameRegionCandidates(sectionsOf(snap, ac), eligible, {}, 2, node)) {
    trace->sources[access::NodeID(c.server)] = c.source;
    candidates.push_back(std::move(c.server));
  }
  return candidates;
}

}  // namespace tavro::desktop
