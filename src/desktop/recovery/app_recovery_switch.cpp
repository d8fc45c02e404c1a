// App's side of the recovery switch, the automatic-switch episode, the
// origin refresh of a stalled connection and the blocked-switch answer.
#include <chrono>

#include "access/policy.h"
#include "appconfig/manager.h"
#include "desktop/app.h"
#include "desktop/connect/connect_road.h"
#include "desktop/traffic/traffic_quota.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/health/network_watch.h"
#include "desktop/health/node_observations.h"
#include "desktop/recovery/auto_switch.h"
#include "desktop/recovery/blocked_switch.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/stall_episode.h"
#include "desktop/recovery/recovery_switch.h"
#include "desktop/session_hooks.h"
#include "ids/ids.h"
#include "service/network/adapter.h"
#include "desktop/connect_candidates.h"
#include "desktop/recovery/ladder.h"
#include "desktop/servers/server_list.h"
#include "desktop/connect/connection_selection.h"
#include "desktop/connect/auto_select_run.h"

namespace tavro::desktop {

namespace {

// Connects three recovery objects (the automatic-switch episodes, the recovery switch and the
// blocked-switch answer) to App through callbacks, and implements the steps that touch several
// parts at once. Those steps report the original connection to the service again, refetch a
// stalled origin's configuration and record a switch to a chosen node. The objects share the
// connection run's lock and epoch, the active connection record, the ladder and keepConnected_.
// constructRecoverySwitch has to run before any of the three is used, and it builds the episodes
// first because the switch keeps a pointer to them.
constexpr base::Duration kOriginTrafficDeadline = std::chrono::seconds(5);
// This limit covers the whole retry loop, not one attempt. The traffic refresh before it has its
// own 5 seconds, so refreshing an origin is budgeted at 20 seconds in total.
constexpr base::Duration kOriginFetchDeadline = std::chrono::seconds(15);
constexpr base::Duration kOriginFetchRetry = std::chrono::milliseconds(400);

}  // namespace

// constructAutoSwitch must come first, because autoSwitch_.get() is copied as a raw pointer and
// would otherwise be null. keepConnected_ must exist by now for the same reason. Both must outlive
// recoverySwitch_, and replacing either one alone would leave the switch with a dangling pointer.
void App::constructRecoverySwitch() {
  constructAutoSwitch();
  RecoverySwitchOptions o;
  o.clock = clock_;
  o.record = keepConnected_.get();
  o.episodes = autoSwitch_.get();
  switchRunHooks(o);
  switchDaemonHooks(o);
  switchServerHooks(o);
  switchDisconnectHooks(o);
  switchReconnectHooks(o);
  switchLadderHooks(o);
  switchReportHooks(o);
  recoverySwitch_ = std::make_unique<RecoverySwitch>(std::move(o));
  constructBlockedSwitch();
}

// The hooks reach ladder_, road_, autoRun_ and the others through `this` when called, so those
// members need not exist yet at this point, only before the first answer.
void App::constructBlockedSwitch() {
  BlockedSwitchOptions o;
  o.clock = clock_;
  blockedSwitchRunHooks(o);
  blockedSwitchLadderHooks(o);
  blockedSwitch_ = std::make_unique<BlockedSwitch>(std::move(o));
}

// The prompt, the user's stop and the answer's connection run.
void App::blockedSwitchRunHooks(BlockedSwitchOptions& o) {
  o.tryLockConnectRun = [this] { return runs_->Lock().TryLock(); };
  o.activeConnection = [this] { return currentActiveConnection(); };
  o.promptVisible = [this] { return keepConnected_->BlockedSwitchPromptVisible(kStallSwitchDelay); };
  o.stallStartedAt = [this] { return keepConnected_->StallStartedAt(); };
  o.connectionEpoch = [this] { return runs_->Epoch(); };
  // Takes App's own stop with the reason "user", since the answer is the user's action. The
  // recovery switch's hook of the same name instead calls the daemon directly with "auto-switch".
  o.stopTunnel = [this](const base::Context& ctx) -> base::Error {
    auto stopped = StopTunnel(ctx, "user");
    return stopped ? base::Error() : stopped.error();
  };
  // The true marks the difference from the automatic hooks, which pass false to Begin.
  o.beginConnectionRun = [this](const base::Context& ctx, uint64_t epoch) {
    return runs_->Begin(ctx, true, epoch);
  };
  o.userDisconnected = [this] { return runs_->UserDisconnected(); };
  // Logs the error before wrapping it, so the log gets the original and the caller gets the
  // wrapped form.
  o.checkNetwork = [this](const base::Context& rc) -> base::Error {
    base::Error e = apiClient_->gate().CheckNetwork(rc);
    if (!e) return {};
    logNetworkFailure(e);
    return wrapError(e);
  };
  // The order matters: the failure is classified from the session's own error first, and only the
  // result is wrapped for the caller. serverSnapshot below does the same.
  o.ensureSession = [this](const base::Context& rc) -> base::Error {
    auto s = session_->EnsureSession(rc);
    return s ? base::Error() : wrapError(classifyConnectFailure(rc, s.error()));
  };
  // Always asks for a forced refresh, so the answer picks its candidates from a newly requested
  // list and not from the published one.
  o.serverSnapshot = [this](const base::Context& rc) -> base::Result<std::shared_ptr<const ServerSnapshot>> {
    auto snap = serverSnapshotForRefresh(rc, true, nullptr);
    if (!snap) return base::Fail(wrapError(classifyConnectFailure(rc, snap.error())));
    return snap;
  };
  // Takes a start time of the kind stallStartedAt hands out, so a stall can be put back with its
  // earlier start instead of beginning anew.
  o.restoreStall = [this](const base::Time& start) { keepConnected_->RestoreStall(start); };
  o.manualSwitched = [this](const base::Context& rc, const std::string& node) { finishManualStallSwitch(rc, node); };
  // Getting the origin back is recorded with the same kSwitched outcome as a move to another node,
  // but the selected mode is left alone, unlike in manualSwitched.
  o.originRecovered = [this] { keepConnected_->RecordRecovered(RecoveryOutcome::kSwitched); };
  o.recordStability = [this](const std::string& event, const ActiveConnection& c, const json::Value& fields) {
    recordStability(event, &c, fields);
  };
}

// The ladder run of the answer and its candidates.
void App::blockedSwitchLadderHooks(BlockedSwitchOptions& o) {
  // Enters the ladder at S1 and returns only the run's id, not the whole object Begin gives back.
  o.ladderBegin = [this](const ActiveConnection& origin) {
    return ladder_->Begin(LadderTrigger::kBlockedSwitchTap, LadderLevel::kS1, LadderOriginOf(origin)).id;
  };
  o.ladderEndIntent = [this](const std::string& reason) { ladder_->EndIntent(reason); };
  // False covers a failed fetch as well as an unchanged endpoint, so only a proven change counts.
  o.originChanged = [this](const base::Context& rc, const ActiveConnection& origin) {
    return refreshedOriginEndpoint(rc, origin);
  };
  o.connectSequence = [this](const base::Context& rc, const ServerSnapshot& snap,
                             const std::vector<apirecords::GroupedServer>& candidates) {
    return road_->Sequence(rc, snap, candidates, false);
  };
  o.switchCandidates = [this](const ServerSnapshot& snap, const apirecords::GroupedServer& server) {
    return switchCandidates(snap, server);
  };
  o.autoAvailable = [this](const ServerSnapshot& snap) { return selection_->AutoAvailable(snap); };
  // Passes an empty pool name, where the ladder's own hook passes on the pool it was given.
  o.runAutoPool = [this](const base::Context& rc) { return autoRun_->Run(rc, AutoSelectTrigger::kAutoReconnect, ""); };
  o.rememberFailed = [this](const std::string& node) {
    if (failureMemory_) failureMemory_->Record(node);
  };
  // Both hooks judge an error by the same App functions as the recovery switch, so a refusal is
  // treated alike on both roads.
  o.prohibited = [this](const base::Error& e) { return prohibitedRecoveryError(e); };
  o.policyReason = [](const base::Error& e) { return policyDisconnectReason(e); };
  o.journal = recoveryJournal();
}

void App::constructAutoSwitch() {
  AutoSwitchOptions a;
  a.clock = clock_;
  a.settleDisconnect = [this](const base::Context& ctx, const apirecords::DisconnectRequest& r) {
    return disconnectQueue_->Settle(ctx, r);
  };
  // Marks the context with autoSwitchKey so that code further down the call can tell an automatic
  // switch from a connect the user asked for. The reconnect hooks of the recovery switch set the
  // same mark.
  a.connectAutoPool = [this](const base::Context& ctx, const std::string& pool) -> base::Error {
    auto r = connectAutoPool(base::WithValue(ctx, autoSwitchKey, true), AutoSelectTrigger::kAutoReconnect, pool);
    return r ? base::Error() : r.error();
  };
  a.guestDisconnectDiscarded = [this](const std::string& id) { return disconnectQueue_->GuestEventDiscarded(id); };
  a.activeConnection = [this] { return currentActiveConnection(); };
  // Closes the stall and always returns nullopt, so the episodes never receive a string from this
  // hook.
  a.concludeRecovered = [this]() -> std::optional<std::string> {
    keepConnected_->CloseStall();
    return std::nullopt;
  };
  // The network watch resumes the switch once the network is back.
  a.parkForNetwork = [this](const ActiveConnection& c) {
    // Node and pool are parked together, so the entry says both where the connection was and which
    // pool it came from. Without a network watch nothing is parked.
    if (networkWatch_) networkWatch_->Park(NetworkConnection{c.NodeID, c.AutoPool});
  };
  a.recordStability = stabilityRecorder();
  a.trackStability = stabilityTracker();
  a.networkType = [this] { return currentNetworkType(); };
  a.supportLog = [this](const std::string& line) { writeSupportLog(line); };
  autoSwitch_ = std::make_unique<AutoSwitchEpisodes>(std::move(a));
}

// The connection run and the connection the switch acts on.
void App::switchRunHooks(RecoverySwitchOptions& o) {
  o.tryLockConnectRun = [this] { return runs_->Lock().TryLock(); };
  o.connectionEpoch = [this] { return runs_->Epoch(); };
  o.activeConnection = [this] { return currentActiveConnection(); };
  o.takeActiveConnection = [this] { return takeActiveConnection(); };
  o.keepConnectedEnabled = [this] { return keepConnected_->Enabled(); };
  o.userDisconnected = [this] { return runs_->UserDisconnected(); };
  o.beginConnectionRun = [this](const base::Context& ctx, uint64_t epoch) {
    return runs_->Begin(ctx, false, epoch);
  };
  o.teardownApplies = [this](const ActiveConnection& c) { return stallTeardownApplies(c); };
}

// The daemon's side of the switch.
void App::switchDaemonHooks(RecoverySwitchOptions& o) {
  // The generation and node go out with both the begin and the end call, so the caller must pass
  // the same pair to both for them to name one switch.
  o.beginSwitch = [this](const base::Context& ctx, uint64_t g, const std::string& node) {
    ipc::BeginRecoverySwitchParams p;
    p.recovery_generation = g;
    p.node_id = node;
    return ipcClient_->BeginRecoverySwitch(ctx, p);
  };
  // The daemon's answer is dropped, so the switch cannot learn from this hook whether the end call
  // got through.
  o.endSwitch = [this](const base::Context& ctx, uint64_t g, const std::string& node, const std::string& conn,
                       bool success) {
    ipc::EndRecoverySwitchParams p;
    p.recovery_generation = g;
    p.node_id = node;
    p.connection_id = conn;
    p.success = success;
    (void)ipcClient_->EndRecoverySwitch(ctx, p);
  };
  // The daemon's tunnel is stopped first, and the proxy adapter only after that succeeded; a
  // failed stop returns early and leaves the adapter as it was. With no adapter, the daemon's
  // success is the result.
  o.stopTunnel = [this](const base::Context& ctx) -> base::Error {
    ipc::StopTunnelParams p;
    p.reason = "auto-switch";
    if (auto r = ipcClient_->StopTunnel(ctx, p); !r) return r.error();
    return proxyAdapter_ ? proxyAdapter_->Stop(ctx) : base::Error();
  };
}

// The origin, the server list and the policy over them.
void App::switchServerHooks(RecoverySwitchOptions& o) {
  o.refreshOrigin = [this](const base::Context& ctx, const ActiveConnection& c) {
    return refreshStalledOriginErr(ctx, c);
  };
  o.serverSnapshot = [this](const base::Context& ctx) { return serverSnapshotForRefresh(ctx, true, nullptr); };
  o.publishedSnapshot = [this] { return servers_->Published(); };
  o.connectBlockedByConfig = [this] { return connectBlockedByConfig(); };
  // The pool must match by exact name: a connection from pool "a" is not available when the
  // snapshot now offers "b". AutoSelect is tested before it is dereferenced.
  o.poolAvailable = [this](const ServerSnapshot& snap, const std::string& pool) {
    return selection_->AutoAvailable(snap) && snap.response.AutoSelect && snap.response.AutoSelect->Pool == pool;
  };
  o.findNode = [](const ServerSnapshot& snap, const std::string& node) { return FindServerNode(snap, node); };
  o.authorizeNode = [this](const base::Context& ctx, const ServerSnapshot& snap, const apirecords::GroupedServer& s) {
    return authorizeNode(ctx, snap, s);
  };
  o.prohibited = [this](const base::Error& e) { return prohibitedRecoveryError(e); };
  // nullopt means the error does not end the user's intent. For a prohibited error the policy
  // reason is returned in its wire form, as text.
  o.intentEndReason = [this](const base::Error& e) -> std::optional<std::string> {
    if (!prohibitedRecoveryError(e)) return std::nullopt;
    return std::string(base::ToWire(policyDisconnectReason(e)));
  };
  o.policyReason = [](const base::Error& e) { return policyDisconnectReason(e); };
  o.policyStop = [this](const base::Context& ctx, DisconnectReason reason) { policyStopTunnel(ctx, reason); };
  o.rememberFailed = [this](const std::string& node) {
    if (failureMemory_) failureMemory_->Record(node);
  };
}

// The old connection's end at the service.
void App::switchDisconnectHooks(RecoverySwitchOptions& o) {
  o.disconnectRequest = [this](const ActiveConnection& c, const std::string& reason) {
    return tunnelStop_->Report(c, 0, 0, reason);
  };
  o.reportDisconnect = [this](const base::Context& ctx, const apirecords::DisconnectRequest& r) {
    return disconnectQueue_->ReportWithQueue(ctx, r).err;
  };
  o.settleDisconnect = [this](const base::Context& ctx, const apirecords::DisconnectRequest& r) {
    return disconnectQueue_->Settle(ctx, r);
  };
  // Returns the new connection id, or an empty string when the origin could not be restored.
  o.restoreOriginConnection = [this](const base::Context& ctx, uint64_t epoch, const ActiveConnection& origin) {
    return restoreOriginConnection(ctx, epoch, origin);
  };
}

// The reconnects.
void App::switchReconnectHooks(RecoverySwitchOptions& o) {
  // The candidate list holds the origin alone, so the road has no other node to fall back to and a
  // failure here is the origin's own.
  o.connectOrigin = [this](const base::Context& ctx, const ServerSnapshot& snap,
                           const apirecords::GroupedServer& s) -> base::Result<std::string> {
    auto r = road_->Sequence(base::WithValue(ctx, autoSwitchKey, true), snap, {s}, true);
    if (!r) return base::Fail(r.error());
    return r->NodeID;
  };
  // The ladder's switch of a manual connection: the origin again when its
  // configuration changed, then S1, then S2.
  o.ladderManualStallSwitch = [this](const base::Context& ctx, uint64_t id, const ServerSnapshot& snap, bool changed,
                                     const apirecords::GroupedServer& s,
                                     const ActiveConnection& origin) -> base::Result<std::string> {
    // Only the node id of the result is passed on, as in connectOrigin, so both roads give the
    // switch the same kind of answer.
    auto r = ladder_->ManualStallSwitch(base::WithValue(ctx, autoSwitchKey, true), id, snap, changed, s, origin);
    if (!r) return base::Fail(r.error());
    return r->NodeID;
  };
  o.manualResult = [this](const base::Context& ctx, const base::Error& e) { selection_->ManualResult(ctx, e); };
  // Writes the pool name back to the active record, so ladderLevelForStall sees a pooled
  // connection again. The inner lambda holds pool by reference, so the update has to run before
  // this hook returns.
  o.restorePool = [this](const std::string& pool) {
    updateActiveConnection([&](ActiveConnection& c) { c.AutoPool = pool; });
  };
}

// The recovery ladder.
void App::switchLadderHooks(RecoverySwitchOptions& o) {
  o.ladderBegin = [this](LadderTrigger trigger, LadderLevel level, const ActiveConnection& c) {
    return ladder_->Begin(trigger, level, LadderOriginOf(c)).id;
  };
  o.ladderLevelForStall = [this](const ActiveConnection& c) { return ladderLevelForStall(c); };
  o.ladderEndIntent = [this](const std::string& reason) { ladder_->EndIntent(reason); };
  // Finish's result is dropped; the switch only tells the ladder that the run is over and how it
  // ended.
  o.ladderFinish = [this](uint64_t id, const std::string& exit) { (void)ladder_->Finish(id, exit); };
  o.ladderHandoffS3 = [this](uint64_t id, uint64_t epoch, const ActiveConnection& c) {
    ladder_->HandoffS3(id, epoch, LadderOriginOf(c));
  };
  // The pool is cleared in both cases, since the connection is now a manual one.
  o.ladderManualSwitched = [this](const base::Context& ctx, const std::string& from, const std::string& to) {
    updateActiveConnection([](ActiveConnection& c) { c.AutoPool.clear(); });
    // From "a" to "b" the new node is also saved as the manual selection. From "a" to "a", or with
    // an empty target, the origin itself came back, so the selection stays and only the recovery
    // is recorded.
    if (!to.empty() && to != from) {
      finishManualStallSwitch(ctx, to);
    } else {
      keepConnected_->RecordRecovered(RecoveryOutcome::kSwitched);
    }
  };
}

// Reports, diagnostics and the support log.
void App::switchReportHooks(RecoverySwitchOptions& o) {
  o.reportStallObservation = [this](const base::Time& seen, const ActiveConnection& record,
                                    const ipc::StatusResult& status) {
    observations_->ReportStallObservation(seen, record.Category, record.NodeID, record.ConnectionID, record.DeviceID,
                                          status);
  };
  o.activity = [this](const std::string& trigger, const std::string& variant) {
    recoveryActivity("keep_connected_recovery_result", trigger, "switched", variant);
  };
  o.recordStability = stabilityRecorder();
  // Writes the same kind of record as recoveryJournal, but copies the fields because they arrive
  // by const reference.
  o.recordEvent = [this](const std::string& event, const json::Value& fields) {
    logging::Record r;
    r.Level = "info";
    r.Cat = "recovery";
    r.Event = event;
    r.Fields = fields;
    recordDiagnostic(r);
  };
  o.supportLog = [this](const std::string& line) { writeSupportLog(line); };
}

// Tells refusals that must stop recovery from failures that another try may get past. It checks
// the kind of the wrapped error first, then the HTTP status of the original. A 403 whose kind is
// not listed is still prohibited through its status, while a 500 with an unlisted kind is not.
bool App::prohibitedRecoveryError(const base::Error& err) {
  if (!err) return false;
  const base::Error mapped = wrapError(err);
  const AppError* e = AsAppError(mapped);
  // This exit also skips the status check below, so a 401 or 403 counts only if wrapError yields
  // an AppError.
  if (!e) return false;
  for (const char* kind :
       {"maintenance", "access_denied", "forced_update", "traffic_exceeded", "upgrade_required", "device_limit_exceeded"}) {
    if (e->Kind == kind) return true;
  }
  // Looks in the error as it came in, not in the mapped one, because the status code belongs to
  // the service's own error.
  const apirecords::APIError* api = base::As<apirecords::APIError>(err);
  return api && (api->StatusCode == 401 || api->StatusCode == 403);
}

// Zero and negative counts are ignored, and nothing is counted while keep-connected is off.
void App::recordAutomaticSwitches(int64_t count) {
  if (count <= 0 || !keepConnected_->Enabled()) return;
  keepConnected_->RecordAutomaticSwitches(count);
}

void App::dropAutoSwitch() { autoSwitch_->Drop(); }

// Reports the origin's node to the service as a new connect and, if the run is still current,
// makes the answer the active connection. It sends no tunnel command itself. An empty result means
// that this method did not publish a record.
std::string App::restoreOriginConnection(const base::Context& ctx, uint64_t epoch, const ActiveConnection& origin) {
  apirecords::ConnectRequest req;
  req.NodeID = origin.NodeID;
  req.Product = identity_.Product;
  req.Platform = identity_.Platform;
  req.AppVersion = identity_.AppVersion;
  req.DeviceID = origin.DeviceID;
  // With the flag off or no configuration, the id stays empty in the request and later in the
  // record too.
  if (appConfig_ && appConfig_->Current().Flags.ConnectionOwnershipEnabled) req.RequestID = ids::NewUUID();
  apirecords::ConnectResponse answer;
  base::Error err = authed(ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) {
    auto r = connectionService_.ReportConnect(c, req);
    if (!r) return r.error();
    answer = *r;
    return base::Error();
  });
  // An empty status is accepted, but a connection id is required. Status "" with id "c1" passes;
  // "connected" without an id fails, and so does any other non-empty status.
  if (err || (!answer.Status.empty() && answer.Status != "connected") || answer.ConnectionID.empty()) {
    writeSupportLog("keep_connected original connect report unavailable; keeping tunnel blocked");
    return "";
  }
  // Starts from a copy so that node, pool, category and endpoint carry over. The ids and the start
  // time are replaced because the service now sees a new connection; keeping the old id would tie
  // later reports to the wrong one.
  ActiveConnection record = origin;
  record.ConnectionID = answer.ConnectionID;
  record.RequestID = req.RequestID;
  record.StartedAt = base::Time::FromSys(clock_->Now());
  // The epoch may have moved on while the request was under way. The service has then already
  // accepted a connection that no local record names, so it is reported as ended straight away
  // instead of being left open there.
  if (!runs_->PublishIfCurrent(ctx, epoch, [&] { setActiveConnection(record); })) {
    tunnelStop_->ReportBestEffort(ctx, answer.ConnectionID, req.RequestID, "user", req);
    return "";
  }
  return answer.ConnectionID;
}

// ---- The origin of a stalled connection ----

OriginRefresh App::refreshStalledOriginErr(const base::Context& ctx, const ActiveConnection& connection) {
  {
    // The inner block cancels this timer before the fetch begins, and the fetch derives its limit
    // from ctx, so time spent here does not shorten it. The refresh result is dropped: failing to
    // update traffic does not prevent the fetch.
    auto [c, cancel] = base::WithTimeout(ctx, kOriginTrafficDeadline, *clock_);
    base::ScopedCancel done(cancel);
    (void)trafficQuota_->Refresh(c, nullptr);
  }
  OriginRefresh out;
  // Checks again because the traffic refresh may have taken seconds, in which the user can
  // disconnect. The result then goes back as default-built, with no fetch made.
  if (ctx.Done() || runs_->UserDisconnected() || !currentActiveConnection()) return out;
  auto [c, cancel] = base::WithTimeout(ctx, kOriginFetchDeadline, *clock_);
  base::ScopedCancel done(cancel);
  std::optional<apirecords::ServerInfo> fetched;
  for (;;) {
    // authed returns only an error, so the configuration leaves the callback through the captured
    // variable.
    base::Error err = authed(c, auth::EndpointClass::kWrite, [&](const base::Context& cc) {
      auto r = serverService_.FetchConfig(cc, connection.NodeID);
      if (!r) return r.error();
      fetched = *r;
      return base::Error();
    });
    // Overwritten on each round, so a success after a network error clears the earlier failure.
    out.err = err;
    // Only network errors are retried. A refusal by the service ends the loop at once and stays in
    // out.err for the caller to judge.
    if (!err || !apirecords::IsNetworkError(err) || runs_->UserDisconnected()) break;
    // When the wait is cut off, for example by the deadline, the loop ends with the last network
    // error still in out.err.
    if (clock_->Sleep(c, kOriginFetchRetry)) break;
  }
  const bool ok = !out.err && fetched;
  // Without a stored fingerprint there is nothing to compare with, so changed stays false even
  // after a good fetch.
  out.changed = ok && !connection.Endpoint.empty() && EndpointFingerprint(*fetched) != connection.Endpoint;
  // Looks at the user's intent and the active connection once more, because both can change during
  // the fetch; a good fetch alone does not make the result current.
  out.current = ok && !runs_->UserDisconnected() && currentActiveConnection();
  return out;
}

// A single attempt within the caller's context, with neither the traffic refresh nor the retries
// of refreshStalledOriginErr. No stored fingerprint returns false before any request is made.
// Stored "x" and fetched "y" gives true; an equal value or a failed fetch gives false.
bool App::refreshedOriginEndpoint(const base::Context& ctx, const ActiveConnection& connection) {
  if (connection.Endpoint.empty()) return false;
  std::optional<apirecords::ServerInfo> fetched;
  base::Error err = authed(ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) {
    auto r = serverService_.FetchConfig(c, connection.NodeID);
    if (!r) return r.error();
    fetched = *r;
    return base::Error();
  });
  return !err && fetched && EndpointFingerprint(*fetched) != connection.Endpoint;
}

// Saves the node now in use as the manual selection and notes the switch. An empty argument means
// the node of the active connection.
void App::finishManualStallSwitch(const base::Context& ctx, const std::string& nodeID) {
  std::string node = nodeID;
  if (node.empty()) {
    if (auto a = currentActiveConnection()) node = a->NodeID;
  }
  if (!node.empty()) {
    // Failing to save the mode is only logged: the switch has already happened, so it is still
    // noted below.
    if (base::Error e = SetConnectionMode(ctx, "manual", node)) {
      writeSupportLog("manual switch selection not updated: " + e.Text());
    }
  }
  // Runs even when no node could be found, in which case an empty name is passed on.
  keepConnected_->NoteManualSwitch(node);
}

// ---- The blocked-switch answer ----

base::Result<ConnectResultOutput> App::SwitchBlockedLine(const base::Context& ctx) {
  // Needs constructRecoverySwitch to have run, because that is what builds blockedSwitch_.
  return blockedSwitch_->Answer(ctx);
}

}  // namespace tavro::desktop
