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
#include "desktop/recovery/stability_hint.h"
#include "desktop/recovery/stall_episode.h"
#include "desktop/recovery/tunnel_end.h"
#include "desktop/connect_candidates.h"
#include "desktop/recovery/ladder.h"
#include "desktop/recovery/removed_service.h"

namespace tavro::desktop {

std::shared_ptr<const RemovedServiceEpisode> App::removedServiceEpisode() { return removedService_->Current(); }

namespace {

const ActiveConnection* ptr(const std::optional<ActiveConnection>& c) { return c ? &*c : nullptr; }

}  // namespace

StabilityEventHook App::stabilityRecorder() {
  return [this](const std::string& event, const std::optional<ActiveConnection>& c, const json::Value& f) {
    recordStability(event, ptr(c), f);
  };
}

StabilityEventHook App::stabilityTracker() {
  return [this](const std::string& event, const std::optional<ActiveConnection>& c, const json::Value& f) {
    trackStability(event, ptr(c), f);
  };
}

void App::constructRecovery() {
  constructKeepConnected();
  constructStallWatch();
  constructTunnelEnd();
  constructRecoverySwitch();
}

void App::constructKeepConnected() {
  KeepConnectedOptions k;
  k.clock = clock_;
  k.hintDayPath = paths_.dataDir + "/" + kStabilityHintDayFile;
  k.product = identity_.Product;
  k.activeConnection = [this] { return currentActiveConnection(); };
  k.statusMatchesAttempt = [this](const ipc::StatusResult& s) { return serviceStatusMatchesAttempt(s); };
  k.noteServiceStall = [this](const ipc::StatusResult& s) { noteServiceStall(s); };
  k.userDisconnected = [this] { return userDisconnected(); };
  k.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  k.background = [this](std::function<void()> fn) {
    (void)background_.Go([fn = std::move(fn)](const base::Context&) { fn(); });
  };
  k.activity = [this](const std::string& e, const std::string& t, const std::string& r, const std::string& v) {
    recoveryActivity(e, t, r, v);
  };
  k.recordStability = stabilityRecorder();
  k.trackStability = stabilityTracker();
  k.finishExhaustedRecovery = [this](const ipc::StatusResult& s) { finishExhaustedRecovery(s); };
  k.finishServiceTeardown = [this](const ipc::StatusResult& s) { finishServiceTeardown(s); };
  k.switchRecovery = [this](const ipc::StatusResult& s) { return recoverySwitch(false, s); };
  // The recovery ladder: a recovered connection ends its run; the status
  // shows its level and the seconds to its next try.
  k.ladderConnectedMethod = [this]() -> std::optional<std::string> {
    if (!ladder_ || !ladder_->RunActive()) return std::nullopt;
    return ladder_->ConnectedMethod();
  };
  k.ladderStatus = [this]() -> std::optional<RecoveryLadderView> {
    auto s = ladderStatusOutput();
    if (!s) return std::nullopt;
    return RecoveryLadderView{s->Level, s->NextRetrySeconds};
  };
  k.removedServiceStarted = [this] { return removedService_->Current() != nullptr; };
  keepConnected_ = std::make_unique<KeepConnected>(std::move(k));

}

void App::constructStallWatch() {
  StallWatchOptions w;
  w.clock = clock_;
  w.activeConnection = [this] { return currentActiveConnection(); };
  w.episodeActive = [this](const base::Time& start) { return keepConnected_->StallEpisodeActive(start); };
  w.getStatus = [this](const base::Context& ctx) { return daemon().GetStatus(ctx); };
  w.observe = [this](const base::Time& start, const ipc::StatusResult& s) { observeRecoveryNow(false, start, s); };
  w.teardownApplies = [this](const ActiveConnection& c) { return stallTeardownApplies(c); };
  w.networkState = [this]() -> std::optional<networkstatus::State> {
    if (!networkSource_) return std::nullopt;
    return networkSource_->Snapshot();
  };
  w.recordStability = stabilityRecorder();
  w.stallSwitch = [this](const std::optional<ipc::StatusResult>& last) {
    return recoverySwitch(true, last.value_or(ipc::StatusResult{}));
  };
  stallWatch_ = std::make_unique<StallWatch>(std::move(w));

}

void App::constructTunnelEnd() {
  TunnelEndOptions t;
  t.clock = clock_;
  t.activeConnection = [this] { return currentActiveConnection(); };
  t.takeActiveConnection = [this] { return takeActiveConnection(); };
  t.statusMatchesAttempt = [this](const ipc::StatusResult& s) { return serviceStatusMatchesAttempt(s); };
  t.ladderLevel = [this]() -> std::optional<std::string> {
    auto run = ladder_->state().Snapshot();
    if (!run) return std::nullopt;
    return run->Level;
  };
  t.ladderIntentHeld = [this] { return ladder_->state().IntentSnapshot().has_value(); };
  t.ladderHandoffS3 = [this](uint64_t id, uint64_t epoch, const ActiveConnection& o) {
    ladder_->HandoffS3(id, epoch, LadderOrigin{o.NodeID, o.AutoPool, o.Category, o.CountryCode, o.Endpoint});
  };
  t.ladderEndIntent = [this](const std::string& reason) { ladderEndIntent(reason); };
  t.ladderBegin = [this](const std::string& trigger, const std::string& level, const ActiveConnection& o) {
    return ladderBegin(trigger, level, o.NodeID, o.AutoPool, o.Category, o.CountryCode, o.Endpoint);
  };
  t.cancelConnectionRuns = [this] { cancelConnectionRuns(); };
  t.connectionEpoch = [this] { return currentConnectionEpoch(); };
  t.userDisconnected = [this] { return userDisconnected(); };
  t.killSwitchOnOrUnknown = [this] {
    auto s = loadDesktopSettings();
    return !s || s->KillSwitchEnabled;
  };
  t.switchRunning = [this] { return keepConnected_->SwitchRunning(); };
  t.setTrafficExceeded = [this] { runs_->SetTrafficExceeded(true); };
  t.noteTunnelEndReason = [this](const std::string& reason) { noteTunnelEndReason(reason); };
  t.cancelKeepConnected = [this] { cancelDesktopRecovery(); };
  t.resetStallEpisode = [this] { resetStallEpisode(); };
  t.resetStallDetector = [this] {
    if (stallDetector_) stallDetector_->Reset();
  };
  t.detectOtherVPN = [this](const base::Context& ctx) { return detectOtherVPN(ctx); };
  t.setOtherVPNNotice = [this](bool on) { setOtherVPNTakeoverNotice(on); };
  t.stopTunnel = [this](const base::Context& ctx, const std::string& reason) {
    ipc::StopTunnelParams p;
    p.reason = reason;
    return ipcClient_->StopTunnel(ctx, p);
  };
  t.releaseNetworkBlock = [this](const base::Context& ctx) { return releaseNetworkBlock(ctx); };
  t.disconnectRequest = [this](const ActiveConnection& c, uint64_t sent, uint64_t recv, const std::string& reason) {
    return tunnelStop_->Report(c, sent, recv, reason);
  };
  t.queueDisconnectAsync = [this](const apirecords::DisconnectRequest& r) { tunnelStop_->QueueAndReplay(r); };
  t.reportDisconnectWithQueue = [this](const base::Context& ctx, const apirecords::DisconnectRequest& r) {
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

// ---- Keep-connected observer and recovery status ----

bool App::keepConnectedConfigured() {
  auto s = loadDesktopSettings();
  if (!s || !s->KeepConnectedEnabled) return false;
  if (!appConfig_ || !appConfig_->Current().Flags.KeepConnectedEnabled) return false;
  return !connectBlockedByConfig();
}

bool App::keepConnectedEnabled() { return !userDisconnected() && keepConnectedConfigured(); }

void App::recoveryActivity(const std::string& event, const std::string& trigger, const std::string& result,
                           const std::string& variant) {
  if (!session_ || !session_->Current().IsLoggedIn) return;
  autoActivity(event, trigger, result, variant);
}

void App::observeRecoveryNow(bool synchronous, std::optional<base::Time> stallStart, const ipc::StatusResult& status) {
  keepConnected_->Observe(synchronous, stallStart, status);
}

base::Result<RecoveryStatusOutput> App::GetRecoveryStatus(const base::Context& ctx) {
  RecoveryStatusOutput out;
  auto status = daemon().GetStatus(ctx);
  if (!status) {
    out.userDisconnected = userDisconnected();
    out.killSwitchBlocking = runs_->NetworkBlocking(ctx);
    out.serviceUnavailable = true;
    if (auto denied = sandboxServiceDenied()) out.sandboxPermission = denied->Permission;
    out.otherVpnTakeover = otherVPNTakeoverNoticeVisible();
    return out;
  }
  observeRecoveryNow(false, std::nullopt, *status);
  const bool connected = status->status == ipc::Status::kConnected;
  if (connected || status->recovering) (void)checkOtherVPNTakeover(ctx);
  out.otherVpnTakeover = otherVPNTakeoverNoticeVisible();

  if (auto ladder = keepConnected_->LadderStatus(); ladder && ladder->level != "S3" && connected &&
                                                     !status->recovering && !status->stall_confirmed &&
                                                     currentActiveConnection() && !connectInProgress()) {
    keepConnected_->CloseIdleLadderRun();
  }
  const std::optional<RecoveryLadderView> ladder = keepConnected_->LadderStatus();
  const bool keepOn = keepConnectedEnabled();
  out.blockedSwitchPrompt = blockedSwitchPromptVisible();
  out.userDisconnected = userDisconnected();
  if (!connected || status->recovering || RecoveryOutcomeOf(*status) == RecoveryOutcome::kFailed) {
    out.killSwitchBlocking = runs_->NetworkBlocking(ctx);
  }
  out.trafficExceeded = runs_->TrafficExceeded();
  const bool showLadder = ladder && !out.userDisconnected;
  const KeepConnected::Reading r = keepConnected_->Read(*status, showLadder, keepOn);
  out.recovering = r.recovering;
  out.failed = r.failed;
  out.switchedNodeId = r.switchedNodeId;
  out.stabilityHintVisible = r.stabilityHintVisible;
  if (showLadder) out.ladder = *ladder;
  return out;
}

base::Error App::MarkStabilityHintTapped(const base::Context&) {
  keepConnected_->MarkHintTapped();
  return {};
}

void App::cancelDesktopRecovery() { keepConnected_->Cancel(); }

void App::setRecoveryFreeUser(bool free) { keepConnected_->SetFreeUser(free); }

bool App::sameTunnelRecoveryRequired() {
  if (keepConnectedEnabled()) return true;
  auto active = currentActiveConnection();
  return active && active->AutoPool.empty() && !connectBlockedByConfig();
}

// ---- Stall episodes ----

bool App::markStallDetected(const ActiveConnection& record, const base::Time& at) {
  if (!keepConnected_->OpenStall(at)) return false;
  int64_t sinceConnect = 0;
  if (!record.StartedAt.IsZero()) {
    sinceConnect = std::chrono::duration_cast<std::chrono::seconds>(
                       base::Time::FromSys(clock_->Now()).Sub(record.StartedAt))
                       .count();
  }
  const std::string network = currentNetworkType();
  recordStability("stall_confirmed", &record, json::Value{{"network_type", network}, {"since_connect", sinceConnect}});
  trackStability("connection_stall_detected", &record,
                 json::Value{{"network_type", network},
                             {"mode", record.AutoPool.empty() ? "manual" : "auto"},
                             {"since_connect_s", sinceConnect}});
  return true;
}

base::Time App::stallStartedAt() { return keepConnected_->StallStartedAt(); }

bool App::stallEpisodeActive(const base::Time& start) { return keepConnected_->StallEpisodeActive(start); }

void App::watchStall(const base::Context& ctx, const base::Time& since, base::Duration window, base::Duration poll,
                     const std::optional<ipc::StatusResult>& first, const ActiveConnection& record) {
  stallWatch_->Watch(ctx, record, since, window, poll, first);
}

bool App::stallTeardownApplies(const ActiveConnection&) {
  if (userDisconnected()) return false;
  auto s = loadDesktopSettings();
  return s && !s->KillSwitchEnabled;
}

bool App::blockedSwitchApplies(const ActiveConnection*record) {
  if (!record) return false;
  auto s = loadDesktopSettings();
  // The Linux network source never reports the device offline.
  return s && s->KillSwitchEnabled;
}

bool App::blockedSwitchPromptVisible() {
  const auto active = currentActiveConnection();
  if (!active || !blockedSwitchApplies(&*active)) return false;
  const KeepConnected::PromptCheck p = keepConnected_->CheckBlockedPrompt(kStallSwitchDelay);
  if (p.newlyShown) recordStability("blocked_switch_prompt_shown", &*active, json::Value{{"stalled_ms", p.stalledMs}});
  return p.due;
}

// ---- Stability events and tunnel-end settlement ----

void App::recordStability(const std::string& event, const ActiveConnection* record, const json::Value& fields) {
  logging::Record r;
  r.Level = "info";
  r.Cat = "recovery";
  r.Event = event;
  json::Value f = fields.is_object() ? fields : json::Value::object();
  if (record) {
    r.ConnID = record->ConnectionID;
    r.NodeID = record->NodeID;
    f["mode"] = record->AutoPool.empty() ? "manual" : "auto";
  }
  r.Fields = std::move(f);
  recordDiagnostic(r);
}

void App::trackStability(const std::string& event, const ActiveConnection* record, const json::Value& fields) {
  if (!record || record->ConnectionID.empty()) return;
  json::Value f = fields.is_object() ? fields : json::Value::object();
  f["conn_id"] = record->ConnectionID;
  trackEvent(event, f);
}

void App::noteTunnelEndReason(const std::string& reason) {
  updateActiveConnection([&](ActiveConnection& c) {
    if (c.EndReason.empty()) c.EndReason = reason;
  });
}

void App::policyStopTunnel(const base::Context& ctx, DisconnectReason reason) {
  tunnelEnd_->PolicyStop(ctx, std::string(base::ToWire(reason)));
}

void App::settleOrphanedConnection(const base::Context& ctx, const ipc::StatusResult& status) {
  tunnelEnd_->SettleOrphaned(ctx, status);
}

void App::finishExhaustedRecovery(const ipc::StatusResult& status) { tunnelEnd_->FinishExhausted(status); }

void App::finishServiceTeardown(const ipc::StatusResult& status) { tunnelEnd_->FinishTeardown(status); }

}  // namespace tavro::desktop
