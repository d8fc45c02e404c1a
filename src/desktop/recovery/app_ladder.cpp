// App's side of the recovery ladder: the hooks through which the ladder
// reaches the connect road, and the operations the rest of App calls.
#include <chrono>

#include "access/policy.h"
#include "desktop/app.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/auto_select.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect_candidates.h"
#include "desktop/health/network_watch.h"
#include "desktop/recovery/auto_switch.h"
#include "desktop/recovery/ladder.h"
#include "desktop/servers/server_list.h"
#include "desktop/connect/connection_selection.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/auto_select_run.h"

namespace tavro::desktop {

// Builds the callbacks through which the recovery ladder reads and changes the client's state, and
// passes App's own ladder calls on to it. The hook groups fill separate fields of one options
// object. Hooks that capture `this` look up the runs, session, server list and settings when the
// ladder calls them, not when the options are built, so App must outlive whatever holds them.
// Control runs both ways: the ladder calls the hooks to connect, while App starts, retries or ends
// the ladder through the short methods at the end.
RecoveryLadderOptions App::ladderOptions() {
  RecoveryLadderOptions o;
  o.clock = clock_;
  ladderReportHooks(o);
  ladderConnectionHooks(o);
  ladderServiceHooks(o);
  ladderServerHooks(o);
  ladderOutcomeHooks(o);
  return o;
}

// The ladder and the blocked-switch answer both journal through this function, so their records
// share one category and level and differ only in event name and fields.
std::function<void(const std::string&, json::Value)> App::recoveryJournal() {
  return [this](const std::string& event, json::Value fields) {
    logging::Record r;
    r.Level = "info";
    r.Cat = "recovery";
    r.Event = event;
    r.Fields = std::move(fields);
    recordDiagnostic(r);
  };
}

// The journal, the diagnostic log and the ladder's timing.
void App::ladderReportHooks(RecoveryLadderOptions& o) {
  o.journal = recoveryJournal();
  o.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  o.timing = [this]() -> std::optional<LadderTiming> {
    if (ladderTimingOverride_) return ladderTimingOverride_();
    return std::nullopt;
  };
}

// The connection, the user's intent and the connection run.
void App::ladderConnectionHooks(RecoveryLadderOptions& o) {
  o.currentEpoch = [this] { return runs_->Epoch(); };
  o.userDisconnected = [this] { return runs_->UserDisconnected(); };
  o.hasActiveConnection = [this] { return currentActiveConnection().has_value(); };
  // Reads the record once, so presence and category come from the same copy. An empty string can
  // mean no connection or an empty category; hasActiveConnection tells the two apart.
  o.activeCategory = [this] {
    auto active = currentActiveConnection();
    return active ? active->Category : std::string();
  };
  // The Linux network source never knows the device network to be down.
  o.networkUnavailable = [] { return false; };
  o.tryLockConnectRun = [this] { return runs_->Lock().TryLock(); };
  // Passes false where the blocked-switch answer's hook passes true to the same Begin, so the two
  // hooks are not interchangeable.
  o.beginConnectionRun = [this](const base::Context& ctx, uint64_t epoch) {
    return runs_->Begin(ctx, false, epoch);
  };
}

// The service: its health, the session and the pending disconnects.
void App::ladderServiceHooks(RecoveryLadderOptions& o) {
  o.healthCheck = [this](const base::Context& ctx) -> base::Error {
    if (apiClient_->Ping(ctx)) return {};
    return base::Error::New("service health check failed");
  };
  o.connectBlocked = [this] { return connectBlockedByConfig(); };
  // Returns the classified failure without wrapError, unlike the blocked-switch hook of the same
  // name.
  o.ensureSession = [this](const base::Context& ctx) -> base::Error {
    auto s = session_->EnsureSession(ctx);
    if (s) return {};
    return classifyConnectFailure(ctx, s.error());
  };
  // A queue that cannot be read counts as 0, so 0 does not prove that nothing is pending.
  o.pendingDisconnects = [this]() -> size_t {
    auto pending = disconnectQueue_->Reports();
    return pending ? pending->size() : 0;
  };
  o.replayDisconnects = [this](const base::Context& ctx) -> base::Error {
    auto r = disconnectQueue_->Retry(ctx);
    return r ? base::Error() : r.error();
  };
}

// The server list, the candidates and the connect road.
void App::ladderServerHooks(RecoveryLadderOptions& o) {
  o.serverSnapshot = [this](const base::Context& ctx, bool force) {
    return serverSnapshotForRefresh(ctx, force, nullptr);
  };
  o.cachedSnapshot = [this] { return servers_->Published(); };
  o.authorizeNode = [this](const base::Context& ctx, const ServerSnapshot& snap, const apirecords::GroupedServer& server) {
    return authorizeNode(ctx, snap, server);
  };
  o.connectSequence = [this](const base::Context& ctx, const ServerSnapshot& snap,
                             const std::vector<apirecords::GroupedServer>& candidates, bool switched) {
    return road_->Sequence(ctx, snap, candidates, switched);
  };
  o.runAutoPool = [this](const base::Context& ctx, const std::string& pool) {
    return autoRun_->Run(ctx, AutoSelectTrigger::kAutoReconnect, pool);
  };
  o.autoAvailable = [this](const ServerSnapshot& snap) { return selection_->AutoAvailable(snap); };
  // Names the pool of the clamped plan, not the raw one from the response. An empty string means
  // the snapshot has no automatic selection.
  o.planPool = [](const ServerSnapshot& snap) -> std::string {
    if (!snap.response.AutoSelect) return "";
    return ClampAutoSelectPlan(*snap.response.AutoSelect).Pool;
  };
  o.sections = [this](const ServerSnapshot& snap) {
    if (!snap.sections.empty()) return snap.sections;
    return access::BuildSections(snap.response.Servers, accessContextOf(snap), access::SectionTitles{});
  };
  // The access context is computed once and copied into the predicate, which keeps no reference to
  // the snapshot. Failure memory is read on each call instead, so a node recorded as failed during
  // a run is refused the next time it is checked.
  o.eligible = [this](const ServerSnapshot& snap) -> CandidateEligible {
    const auto ac = accessContextOf(snap);
    return [this, ac](const apirecords::GroupedServer& s) {
      if (s.Locked) return false;
      if (failureMemory_ && failureMemory_->IsRecent(access::NodeID(s))) return false;
      return access::EvaluateAccess(ac, access::CategoryOf(s), s.Locked).Allowed;
    };
  };
}

// What a level's outcome changes in the rest of the client.
void App::ladderOutcomeHooks(RecoveryLadderOptions& o) {
  o.policyStop = [this](const base::Context& ctx, DisconnectReason reason) { policyStopTunnel(ctx, reason); };
  // Ignores the node arguments and changes only the record. With the pool cleared,
  // ladderLevelForStall picks S0 for the next stall of this connection.
  o.manualSwitched = [this](const base::Context&, const std::string&, const std::string&) {
    // A manual connection from now on.
    updateActiveConnection([](ActiveConnection& a) { a.AutoPool.clear(); });
  };
  // Only raises the count, and only in the failed phase: with 3 tried, n = 5 gives 5 and n = 2
  // leaves 3.
  o.raiseProgressTried = [this](int64_t n) {
    setProgress([n](ConnectProgressOutput& p) {
      if (p.Phase == ConnectPhase::kFailed && p.TriedNodes < n) p.TriedNodes = n;
    });
  };
  o.unguarded = [this] { return ladderUnguarded(); };
  o.recordStability = [this](const std::string& event, const ActiveConnection& connection) {
    recordStability(event, &connection, json::Value::object());
  };
  o.recordFailure = [this](const std::string& nodeID) {
    if (failureMemory_) failureMemory_->Record(nodeID);
  };
}

// True only when nothing else is bringing a connection back and the user still wants one. The lock
// comes last because trying it really takes it, so the earlier exits never disturb a run. The
// answer can be outdated once returned, so a caller that acts on it still has to take the lock
// itself.
bool App::ladderUnguarded() {
  if (!session_ || !session_->Current().IsLoggedIn || runs_->UserDisconnected()) return false;
  if (currentActiveConnection() || connectInProgress()) return false;
  if (autoSwitch_->Pending()) return false;
  if (networkWatch_ && networkWatch_->PausedNodeRecorded()) return false;
  auto settings = loadDesktopSettings();
  // Settings that cannot be loaded give the same answer as an enabled kill switch.
  if (!settings || settings->KillSwitchEnabled) return false;
  // Free when a try succeeds; the guard gives it back at once.
  return runs_->Lock().TryLock().has_value();
}

bool App::ladderRunActive() { return ladder_ && ladder_->RunActive(); }

// The || binds tighter than the ?:, so either condition gives S0. No pool gives S0; a pool with
// the kill switch on gives S0; a pool with it off, or with settings that cannot be loaded, gives
// S2.
LadderLevel App::ladderLevelForStall(const ActiveConnection& record) {
  auto s = loadDesktopSettings();
  return record.AutoPool.empty() || (s && s->KillSwitchEnabled) ? LadderLevel::kS0 : LadderLevel::kS2;
}

// Like ladderRunActive, accepts a missing ladder. The three methods below dereference ladder_
// directly and need it built first.
void App::ladderEndIntent(const std::string& reason) {
  if (ladder_) ladder_->EndIntent(reason);
}

void App::watchLadder(const base::Context& ctx) { ladder_->Watch(ctx); }

base::Error App::RetryLadderNow(const base::Context&) { return ladder_->RetryNow(); }

std::optional<LadderStatusOutput> App::ladderStatusOutput() { return ladder_->StatusOutput(clock_->Steady()); }

}  // namespace tavro::desktop
