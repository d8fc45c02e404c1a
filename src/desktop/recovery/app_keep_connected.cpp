// App's side of keep-connected recovery: building the recovery components
// over the rest of the client, and the operations and page methods that
// delegate to them.
#include <chrono>

#include "appconfig/manager.h"
#include "desktop/app.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/recovery_status.h"
#include "desktop/recovery/stability_hint.h"
#include "desktop/recovery/stall_episode.h"
#include "desktop/recovery/tunnel_end.h"
#include "desktop/connect_candidates.h"
#include "desktop/recovery/ladder.h"
#include "desktop/recovery/removed_service.h"
#include "desktop/recovery/recovery_switch.h"

namespace tavro::desktop {

namespace {

// Wires the recovery parts to the client and to one another, then forwards the client's recovery
// calls to them. The construct steps fill an options struct with lambdas that capture this and
// move it into a component. A lambda looks its target up when it is called, so keep-connected can
// refer to the tunnel end and the recovery switch before they are built, as long as no hook runs
// during construction. Stability events take two routes: recording in the diagnostics, with or
// without a connection, and tracking, which needs a connection ID.
const ActiveConnection* ptr(const std::optional<ActiveConnection>& c) { return c ? &*c : nullptr; }

}  // namespace

// ptr turns the optional into a pointer, null when there is no connection. The pointer is good
// only for the length of the call, so recordStability must copy what it needs and not keep it.
StabilityEventHook App::stabilityRecorder() {
  return [this](const std::string& event, const std::optional<ActiveConnection>& c, const json::Value& f) {
    recordStability(event, ptr(c), f);
  };
}

// Same bridge to the other route: an event without a connection still gets here, but
// trackStability drops it.
StabilityEventHook App::stabilityTracker() {
  return [this](const std::string& event, const std::optional<ActiveConnection>& c, const json::Value& f) {
    trackStability(event, ptr(c), f);
  };
}

void App::constructRecovery() {
  // Has to come first, because constructRecoveryStatus takes the plain pointer from
  // keepConnected_. The links among the other parts are resolved at call time.
  constructKeepConnected();
  constructRecoveryStatus();
  constructStallWatch();
  constructTunnelEnd();
  constructRecoverySwitch();
}

void App::constructKeepConnected() {
  KeepConnectedOptions k;
  k.clock = clock_;
  k.hintDayPath = paths_.dataDir + "/" + kStabilityHintDayFile;
  k.product = identity_.Product;
  keepConnectedHooks(k);
  k.recordStability = stabilityRecorder();
  k.trackStability = stabilityTracker();
  // tunnelEnd_ is still null when this lambda is made. It is read at the call, so
  // constructTunnelEnd must have run by then.
  k.finishExhaustedRecovery = [this](const ipc::StatusResult& s) { tunnelEnd_->FinishExhausted(s); };
  k.finishServiceTeardown = [this](const ipc::StatusResult& s) { tunnelEnd_->FinishTeardown(s); };
  // The first argument tells the two users of the switch apart: keep-connected passes false, the
  // stall watch passes true.
  k.switchRecovery = [this](const ipc::StatusResult& s) { return recoverySwitch_->Run(false, s); };
  // The recovery ladder: a recovered connection ends its run; the status
  // shows its level and the seconds to its next try.
  k.ladderConnectedMethod = [this]() -> std::optional<std::string> {
    // No ladder and a ladder without an active run give the same answer, nullopt, so a method is
    // named only for a connection made during a run.
    if (!ladder_ || !ladder_->RunActive()) return std::nullopt;
    return ladder_->ConnectedMethod();
  };
  k.ladderStatus = [this]() -> std::optional<RecoveryLadderView> {
    auto s = ladder_->StatusOutput(clock_->Steady());
    if (!s) return std::nullopt;
    // Copies the ladder's status field by field into the type that the recovery status holds. A
    // field added to that view must be filled here too, or it keeps its default.
    return RecoveryLadderView{s->Level, s->NextRetrySeconds};
  };
  k.removedServiceStarted = [this] { return removedService_->Current() != nullptr; };
  keepConnected_ = std::make_unique<KeepConnected>(std::move(k));
}

void App::constructRecoveryStatus() {
  RecoveryStatusOptions r;
  // A borrowed pointer: RecoveryStatus does not own it, so keepConnected_ must outlive
  // recoveryStatus_ and must not be replaced on its own.
  r.keepConnected = keepConnected_.get();
  // The prompt's delay comes from the stall switch constant, so changing that constant moves the
  // prompt as well.
  r.blockedPromptDelay = kStallSwitchDelay;
  r.daemonStatus = [this](const base::Context& ctx) { return daemon().GetStatus(ctx); };
  r.userDisconnected = [this] { return runs_->UserDisconnected(); };
  r.networkBlocking = [this](const base::Context& ctx) { return runs_->NetworkBlocking(ctx); };
  r.trafficExceeded = [this] { return runs_->TrafficExceeded(); };
  r.sandboxPermission = [this]() -> std::optional<std::string> {
    auto denied = sandboxServiceDenied();
    if (!denied) return std::nullopt;
    return denied->Permission;
  };
  // The result is dropped, since the check is run for its effect; what the page shows is read
  // through otherVPNNotice.
  r.checkOtherVPN = [this](const base::Context& ctx) { (void)checkOtherVPNTakeover(ctx); };
  r.otherVPNNotice = [this] { return otherVPNTakeoverNoticeVisible(); };
  r.hasActiveConnection = [this] { return currentActiveConnection().has_value(); };
  r.connectInProgress = [this] { return connectInProgress(); };
  recoveryStatus_ = std::make_unique<RecoveryStatus>(std::move(r));
}

// The connection, the settings and the configuration keep-connected reads,
// and where it reports.
void App::keepConnectedHooks(KeepConnectedOptions& k) {
  k.activeConnection = [this] { return currentActiveConnection(); };
  k.statusMatchesAttempt = [this](const ipc::StatusResult& s) { return serviceStatusMatchesAttempt(s); };
  k.noteServiceStall = [this](const ipc::StatusResult& s) { noteServiceStall(s); };
  k.userDisconnected = [this] { return runs_->UserDisconnected(); };
  // Three conditions must all hold: the user's setting is on, the remote flag is on, and the
  // configuration does not block connecting. Settings that fail to load or a missing configuration
  // count as off. With the setting on and the flag off, the answer is false.
  k.configured = [this] {
    auto s = loadDesktopSettings();
    if (!s || !s->KeepConnectedEnabled) return false;
    if (!appConfig_ || !appConfig_->Current().Flags.KeepConnectedEnabled) return false;
    return !connectBlockedByConfig();
  };
  k.connectBlocked = [this] { return static_cast<bool>(connectBlockedByConfig()); };
  // Unreadable settings answer false here. The tunnel end's killSwitchOnOrUnknown answers true in
  // that case, so the two are not interchangeable.
  k.killSwitchOn = [this] {
    auto s = loadDesktopSettings();
    return s && s->KillSwitchEnabled;
  };
  k.networkType = [this] { return currentNetworkType(); };
  k.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  // The task can run after this call has returned, so it takes fn by move and does not refer to
  // the caller's copy.
  k.background = [this](std::function<void()> fn) {
    (void)background_.Go([fn = std::move(fn)](const base::Context&) { fn(); });
  };
  k.activity = [this](const std::string& e, const std::string& t, const std::string& r, const std::string& v) {
    recoveryActivity(e, t, r, v);
  };
}

void App::constructStallWatch() {
  StallWatchOptions w;
  w.clock = clock_;
  w.activeConnection = [this] { return currentActiveConnection(); };
  w.episodeActive = [this](const base::Time& start) { return keepConnected_->StallEpisodeActive(start); };
  w.getStatus = [this](const base::Context& ctx) { return daemon().GetStatus(ctx); };
  // Statuses polled by the stall watch go back to keep-connected with the start of the stall, and
  // with false for the synchronous argument.
  w.observe = [this](const base::Time& start, const ipc::StatusResult& s) { keepConnected_->Observe(false, start, s); };
  w.teardownApplies = [this](const ActiveConnection& c) { return stallTeardownApplies(c); };
  // Without a network source the answer is nullopt, which keeps "not known" apart from any real
  // state.
  w.networkState = [this]() -> std::optional<networkstatus::State> {
    if (!networkSource_) return std::nullopt;
    return networkSource_->Snapshot();
  };
  w.recordStability = stabilityRecorder();
  w.stallSwitch = [this](const std::optional<ipc::StatusResult>& last) {
    // Run needs a status, so a missing last one is replaced by a default-built StatusResult.
    return recoverySwitch_->Run(true, last.value_or(ipc::StatusResult{}));
  };
  stallWatch_ = std::make_unique<StallWatch>(std::move(w));
}

void App::constructTunnelEnd() {
  TunnelEndOptions t;
  t.clock = clock_;
  t.activeConnection = [this] { return currentActiveConnection(); };
  t.takeActiveConnection = [this] { return takeActiveConnection(); };
  t.statusMatchesAttempt = [this](const ipc::StatusResult& s) { return serviceStatusMatchesAttempt(s); };
  tunnelEndLadderHooks(t);
  t.cancelConnectionRuns = [this] { cancelConnectionRuns(); };
  t.connectionEpoch = [this] { return runs_->Epoch(); };
  t.userDisconnected = [this] { return runs_->UserDisconnected(); };
  // Fails to load means true: the kill switch is taken as on unless the settings say that it is
  // off. With killSwitchOn's rule, a read error would pass for a switch that is off.
  t.killSwitchOnOrUnknown = [this] {
    auto s = loadDesktopSettings();
    return !s || s->KillSwitchEnabled;
  };
  t.switchRunning = [this] { return keepConnected_->SwitchRunning(); };
  t.setTrafficExceeded = [this] { runs_->SetTrafficExceeded(true); };
  t.noteTunnelEndReason = [this](const std::string& reason) {
    updateActiveConnection([&](ActiveConnection& c) {
      // The first reason wins. If "a" is noted and then "b", EndReason stays "a", so a later step
      // cannot hide what ended the tunnel.
      if (c.EndReason.empty()) c.EndReason = reason;
    });
  };
  t.cancelKeepConnected = [this] { keepConnected_->Cancel(); };
  t.resetStallEpisode = [this] { resetStallEpisode(); };
  t.resetStallDetector = [this] {
    // The detector may not exist; there is then nothing to reset.
    if (stallDetector_) stallDetector_->Reset();
  };
  t.detectOtherVPN = [this](const base::Context& ctx) { return detectOtherVPN(ctx); };
  t.setOtherVPNNotice = [this](bool on) { setOtherVPNTakeoverNotice(on); };
  t.stopTunnel = [this](const base::Context& ctx, const std::string& reason) {
    ipc::StopTunnelParams p;
    p.reason = reason;
    return ipcClient_->StopTunnel(ctx, p);
  };
  t.releaseNetworkBlock = [this](const base::Context& ctx) { return runs_->ReleaseNetworkBlock(ctx); };
  t.disconnectRequest = [this](const ActiveConnection& c, uint64_t sent, uint64_t recv, const std::string& reason) {
    return tunnelStop_->Report(c, sent, recv, reason);
  };
  t.queueDisconnectAsync = [this](const apirecords::DisconnectRequest& r) { tunnelStop_->QueueAndReplay(r); };
  t.reportDisconnectWithQueue = [this](const base::Context& ctx, const apirecords::DisconnectRequest& r) {
    // Passes on just the error of the report. queueDisconnectAsync above returns nothing, so a
    // caller that must know the outcome needs this hook.
    return disconnectQueue_->ReportWithQueue(ctx, r).err;
  };
  t.settleConnection = [this](const base::Context& ctx, const apirecords::DisconnectRequest& r) { settleConnection(ctx, r); };
  t.recordDisconnect = [this](const ActiveConnection& c, const std::string& trigger, const std::string& reason) {
    tunnelStop_->RecordEvent(&c, trigger, reason);
  };
  t.recordStability = stabilityRecorder();
  t.trackStability = stabilityTracker();
  t.networkType = [this] { return currentNetworkType(); };
  t.supportLog = [this](const std::string& line) { writeSupportLog(line); };
  tunnelEnd_ = std::make_unique<TunnelEnd>(std::move(t));
}

// The recovery ladder as the tunnel's end sees it.
void App::tunnelEndLadderHooks(TunnelEndOptions& t) {
  // Reads a snapshot of the run, so the level is the one at the time of the call. nullopt means
  // that there is no run, which differs from a run at the lowest level.
  t.ladderLevel = [this]() -> std::optional<LadderLevel> {
    auto run = ladder_->state().Snapshot();
    if (!run) return std::nullopt;
    return run->Level;
  };
  // Asks about the intent and not the run, so its answer is read separately from ladderLevel.
  t.ladderIntentHeld = [this] { return ladder_->state().IntentSnapshot().has_value(); };
  t.ladderHandoffS3 = [this](uint64_t id, uint64_t epoch, const ActiveConnection& o) {
    ladder_->HandoffS3(id, epoch, LadderOriginOf(o));
  };
  t.ladderEndIntent = [this](const std::string& reason) { ladder_->EndIntent(reason); };
  t.ladderBegin = [this](LadderTrigger trigger, LadderLevel level, const ActiveConnection& o) {
    // Only the id of the new run is handed on. The connection is first reduced to a ladder origin,
    // as in the S3 handoff.
    return ladder_->Begin(trigger, level, LadderOriginOf(o)).id;
  };
}

// ---- Keep-connected observer and recovery status ----

void App::recoveryActivity(const std::string& event, const std::string& trigger, const std::string& result,
                           const std::string& variant) {
  // Activity is reported for a logged-in session only; before the session exists, or after logout,
  // the event is dropped without a trace here.
  if (!session_ || !session_->Current().IsLoggedIn) return;
  autoActivity(event, trigger, result, variant);
}

// Direct entry to the observer that the stall watch also feeds. A stallStart of nullopt marks a
// status that belongs to no stall.
void App::observeRecoveryNow(bool synchronous, std::optional<base::Time> stallStart, const ipc::StatusResult& status) {
  keepConnected_->Observe(synchronous, stallStart, status);
}

base::Result<RecoveryStatusOutput> App::GetRecoveryStatus(const base::Context& ctx) {
  return recoveryStatus_->Read(ctx);
}

base::Error App::MarkStabilityHintTapped(const base::Context&) {
  // The caller gets an empty error in every case, as MarkHintTapped reports nothing back.
  keepConnected_->MarkHintTapped();
  return {};
}

// Needs constructRecovery to have run, since keepConnected_ is used without a test.
void App::cancelDesktopRecovery() { keepConnected_->Cancel(); }

void App::setRecoveryFreeUser(bool free) { keepConnected_->SetFreeUser(free); }

// Tests the pointer first, so it can be asked before the recovery parts are built and then answers
// false.
bool App::sameTunnelRecoveryRequired() { return keepConnected_ && keepConnected_->SameTunnelRecoveryRequired(); }

// ---- Stall episodes ----

bool App::markStallDetected(const ActiveConnection& record, const base::Time& at) {
  return keepConnected_->MarkStallDetected(record, at);
}

void App::watchStall(const base::Context& ctx, const base::Time& since, base::Duration window, base::Duration poll,
                     const std::optional<ipc::StatusResult>& first, const ActiveConnection& record) {
  // The argument order changes here: the record moves up to second place. window and poll share
  // one type, so swapping them would compile and go unnoticed.
  stallWatch_->Watch(ctx, record, since, window, poll, first);
}

// True only when the user has not disconnected, the settings load and the kill switch is off.
// Unreadable settings give false, so a teardown is not chosen on a guess. The connection itself
// plays no part in the answer.
bool App::stallTeardownApplies(const ActiveConnection&) {
  if (runs_->UserDisconnected()) return false;
  auto s = loadDesktopSettings();
  return s && !s->KillSwitchEnabled;
}

// ---- Stability events and tunnel-end settlement ----

void App::recordStability(const std::string& event, const ActiveConnection* record, const json::Value& fields) {
  logging::Record r;
  r.Level = "info";
  r.Cat = "recovery";
  r.Event = event;
  // Fields that are not an object, such as null, are replaced by an empty object, because "mode"
  // is set by key below.
  json::Value f = fields.is_object() ? fields : json::Value::object();
  if (record) {
    r.ConnID = record->ConnectionID;
    r.NodeID = record->NodeID;
    // An empty AutoPool gives "manual", any other value "auto". Without a connection the record
    // has no mode and no IDs, but it is still written.
    f["mode"] = record->AutoPool.empty() ? "manual" : "auto";
  }
  r.Fields = std::move(f);
  recordDiagnostic(r);
}

void App::trackStability(const std::string& event, const ActiveConnection* record, const json::Value& fields) {
  // Unlike recordStability, this needs a connection with an ID; other events end here.
  if (!record || record->ConnectionID.empty()) return;
  json::Value f = fields.is_object() ? fields : json::Value::object();
  // Set after the copy, so it replaces a conn_id that the caller's fields may already hold.
  f["conn_id"] = record->ConnectionID;
  trackEvent(event, f);
}

// Like settleOrphanedConnection below, this hands the work to the tunnel end, so
// constructTunnelEnd must have run before either is called.
void App::policyStopTunnel(const base::Context& ctx, DisconnectReason reason) {
  tunnelEnd_->PolicyStop(ctx, reason);
}

void App::settleOrphanedConnection(const base::Context& ctx, const ipc::StatusResult& status) {
  tunnelEnd_->SettleOrphaned(ctx, status);
}

}  // namespace tavro::desktop
