// What the client knows of the daemon tunnel: the last status it read
// (trusted for 15 seconds), the orphan-tunnel check, the path confirmation,
// the network-error events of the page, and whether a status belongs to the
// client's own attempt.
#include <chrono>
#include <set>
#include <string>

#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/stores/active_connection_store.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/recovery/ladder.h"
#include "netintel/network_intel_gate.h"

namespace tavro::desktop {

namespace {

using namespace std::chrono_literals;

constexpr int kOrphanStatusTries = 3;
constexpr base::Duration kOrphanStatusTimeout = 6s;
constexpr base::Duration kOrphanStatusPause = 500ms;
constexpr base::Duration kConfirmTimeout = 3s;
constexpr base::Duration kProbeFresh = 30s;
constexpr base::Duration kOrphanSettleDeadline = 15s;
constexpr base::Duration kStallTrafficRefresh = 5s;
constexpr base::Duration kStallWatchWindow = 30s;
constexpr base::Duration kStallWatchPoll = 1s;


const std::set<std::string, std::less<>>& knownSuppressionReasons() {
  static const std::set<std::string, std::less<>> reasons = {"single_probe", "recent_api_ok", "tunnel_present",
                                                             "background_source"};
  return reasons;
}

// A check the user or the start asked for, journalled whatever it finds.
bool explicitOrphanTrigger(const std::string& trigger) { return trigger == "retry" || trigger == "cold_start"; }

}  // namespace

bool App::serviceStatusMatchesAttempt(const ipc::StatusResult& status) {
  if (status.attempt_id.empty()) return false;
  return tunnelAttempts_->Matches(status);
}

bool App::connectInProgress() {
  return tunnelAttempts_->Transition().busy() || progress_->Busy();
}

void App::observeSystemTunnel(const ipc::StatusResult& status) { truth_->Observe(status); }

SystemTunnel App::systemTunnelState() { return truth_->SystemState(); }

AppTunnel App::appTunnelState() { return truth_->AppState(); }

void App::recordTunnelEvent(const std::string& event, const std::string& source, const std::string& result) {
  logging::Record r;
  r.Level = "info";
  r.Cat = "tunnel";
  r.Event = event;
  json::Value fields = json::Value::object();
  fields["trigger"] = "orphan_tunnel_cleanup";
  fields["source"] = source;
  if (!result.empty()) fields["result"] = result;
  r.Fields = std::move(fields);
  recordDiagnostic(r);
}

base::Result<ipc::StatusResult> App::orphanStatus(const base::Context& ctx) {
  base::Error last;
  for (int i = 0; i < kOrphanStatusTries; ++i) {
    if (i > 0) {
      if (base::Error e = base::SleepFor(ctx, *clock_, kOrphanStatusPause)) return base::Fail(e);
    }
    auto [c, cancel] = base::WithTimeout(ctx, kOrphanStatusTimeout, *clock_);
    auto s = daemon().GetStatus(c);
    cancel();
    if (s) return s;
    last = s.error();
  }
  return base::Fail(last);
}

OrphanTunnelOutput App::CheckOrphanTunnel(const base::Context& ctx, const std::string& trigger) {
  const bool explicitTrigger = explicitOrphanTrigger(trigger);
  auto checkEvent = [&](const std::string& result) {
    if (explicitTrigger) recordTunnelEvent("orphan_tunnel_check", trigger, result);
  };
  auto answer = [](OrphanAnswer state) { return OrphanTunnelOutput{state}; };
  if (!truth_->TakeOrphanCheck(explicitTrigger)) return answer(OrphanAnswer::kSkipped);
  if (connectInProgress()) {
    checkEvent("busy");
    return answer(OrphanAnswer::kSkipped);
  }
  auto status = orphanStatus(ctx);
  if (!status) {
    checkEvent("status_unavailable");
    return answer(OrphanAnswer::kUnknown);
  }
  const bool cleanupFailed = truth_->OrphanCleanupFailed();
  const bool retryAfterFailure = trigger == "retry" && cleanupFailed;
  if (status->status == ipc::Status::kFailed) {
    if (cleanupFailed && trigger != "retry") {
      recordTunnelEvent("orphan_tunnel_cleanup", trigger, "failed");
      return answer(OrphanAnswer::kFailed);
    }
    if (!cleanupFailed && stopTerminal(*status)) {
      connection_->ClearOrphanCandidate();
      checkEvent("no_tunnel");
      return answer(OrphanAnswer::kNone);
    }
  }
  observeSystemTunnel(*status);
  const bool disconnecting = status->status == ipc::Status::kDisconnecting;
  if (disconnecting || (systemTunnelState() != SystemTunnel::kPresent && !retryAfterFailure)) {
    if (!disconnecting && !currentActiveConnection() && !connectInProgress()) connection_->ClearOrphanCandidate();
    checkEvent("no_tunnel");
    return answer(OrphanAnswer::kNone);
  }
  return stopOrphanTunnel(ctx, trigger, *status);
}

OrphanTunnelOutput App::stopOrphanTunnel(const base::Context& ctx, const std::string& trigger,
                                         const ipc::StatusResult& status) {
  auto checkEvent = [&](const std::string& result) {
    if (explicitOrphanTrigger(trigger)) recordTunnelEvent("orphan_tunnel_check", trigger, result);
  };
  auto answer = [](OrphanAnswer state) { return OrphanTunnelOutput{state}; };
  // From here to the end of the stop the check holds the connect-run lock, so
  // no connect can start a tunnel that this stop would take for the orphan; a
  // user's connect that asks meanwhile waits for the stop as for any draining
  // run. The draining mark stays after the release: the waiter that takes the
  // lock clears it (clearing it here first would turn a waiter away in the
  // moment between the two), and so does the next run that begins.
  std::optional<RunLockGuard> runLock = runs_->Lock().TryLock();
  if (!runLock || connectInProgress()) {
    checkEvent("busy");
    return answer(OrphanAnswer::kSkipped);
  }
  runs_->MarkStoppedRunDraining();
  auto releaseRun = [&] { runLock->Release(); };
  if (currentActiveConnection()) {
    releaseRun();
    checkEvent("app_connected");
    return answer(OrphanAnswer::kNone);
  }
  recordTunnelEvent("orphan_tunnel_detected", trigger, "");
  std::optional<OrphanCandidate> candidate = connection_->LoadOrphanCandidate();
  // The stop names the attempt this check found, not one the client may
  // still remember from an earlier tunnel (which the daemon would refuse as
  // stale); a tunnel that changed since the read is refused instead of
  // stopped unseen.
  tunnelAttempts_->SetAttemptID(status.attempt_id);
  auto [out, err] = stopTunnelWith(ctx, "orphan_tunnel_cleanup", DisconnectReason::kOther);
  releaseRun();
  if (!err && out.Status != base::ToWire(ipc::Status::kFailed)) {
    settleOrphanCandidate(ctx, candidate, trigger);
    truth_->SetOrphanCleanupFailed(false);
    ipc::StatusResult gone;
    gone.status = ipc::Status::kDisconnected;
    observeSystemTunnel(gone);
    networkIntel_.InvalidateNetworkProbe();
    recordTunnelEvent("orphan_tunnel_cleanup", trigger, "cleaned");
    return answer(OrphanAnswer::kCleaned);
  }
  truth_->SetOrphanCleanupFailed(true);
  if (candidate) connection_->WriteOrphanCandidate(*candidate);
  recordTunnelEvent("orphan_tunnel_cleanup", trigger, "failed");
  return answer(OrphanAnswer::kFailed);
}

void App::settleOrphanCandidate(const base::Context& ctx, const std::optional<OrphanCandidate>& candidate,
                                const std::string& trigger) {
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kOrphanSettleDeadline, *clock_);
  base::ScopedCancel done(cancel);
  if (!candidate) {
    (void)retryPendingDisconnects(c);
    return;
  }
  const std::string user = session_->Current().UserID;
  if (user.empty() || user != candidate->UserID) {
    recordTunnelEvent("orphan_disconnect_report", trigger, "user_mismatch");
    (void)retryPendingDisconnects(c);
    return;
  }
  ActiveConnection record;
  record.NodeID = candidate->NodeID;
  record.ConnectionID = candidate->ConnectionID;
  record.DeviceID = candidate->DeviceID;
  record.RequestID = candidate->RequestID;
  record.StartedAt = candidate->StartedAt;
  settleConnection(c, disconnectRequest(record, 0, 0, "other"));
  recordTunnelEvent("orphan_disconnect_report", trigger, "submitted");
}

TunnelConfirmOutput App::ConfirmTunnelPath(const base::Context& ctx, const std::string& source) {
  std::unique_lock confirm = truth_->TryConfirm();
  if (!confirm.owns_lock()) return {ConfirmAnswer::kSkipped};
  base::Result<ipc::StatusResult> status = [&] {
    auto [c, cancel] = base::WithTimeout(ctx, kConfirmTimeout, *clock_);
    auto s = daemon().GetStatus(c);
    cancel();
    return s;
  }();
  if (!status) return {ConfirmAnswer::kSkipped};
  observeSystemTunnel(*status);
  if (status->status != ipc::Status::kConnected || status->recovering || !currentActiveConnection() ||
      connectInProgress()) {
    return {ConfirmAnswer::kSkipped};
  }
  if (auto okAt = base::ParseRFC3339(status->last_probe_ok_at)) {
    if (base::Time::FromSys(clock_->Now()).Sub(*okAt) <= kProbeFresh) return {ConfirmAnswer::kFresh};
  }
  base::Result<ipc::ProbeTunnelResult> probe = [&] {
    auto [c, cancel] = base::WithTimeout(ctx, kConfirmTimeout, *clock_);
    auto p = daemon().ProbeTunnel(c);
    cancel();
    return p;
  }();
  if (!probe && ctx.Done()) return {ConfirmAnswer::kSkipped};
  if (probe) {
    if (!probe->checked) return {ConfirmAnswer::kSkipped};
    if (probe->passed) return {ConfirmAnswer::kConfirmed};
  }
  logging::Record r;
  r.Level = "info";
  r.Cat = "recovery";
  r.Event = "foreground_confirm_failed";
  r.Fields = json::Value{{"source", source}};
  recordDiagnostic(r);
  background_.Go([this](const base::Context&) { handleStall(); });
  return {ConfirmAnswer::kFailed};
}

void App::noteServiceStall(const ipc::StatusResult& status) {
  const std::optional<ActiveConnection> record = currentActiveConnection();
  if (!record) return;
  if (!status.stall_confirmed || status.recovery_node_id != record->NodeID) return;
  if (!serviceStatusMatchesAttempt(status)) return;
  auto since = base::ParseRFC3339(status.stall_confirmed_at);
  if (!since) return;
  if (!markStallDetected(*record, *since)) return;
  (void)ladder_->Begin(LadderTrigger::kInSessionStall, ladderLevelForStall(*record), LadderOriginOf(*record));
  recordStability("reasserting_set", &*record, json::Value{{"method", "same_tunnel"}});
  runs_->RunControlTask([this](const base::Context& ctx) {
    auto [c, cancel] = base::WithTimeout(ctx, kStallTrafficRefresh, *clock_);
    base::ScopedCancel done(cancel);
    (void)refreshTrafficState(c, nullptr);
  });
  if (stallTeardownApplies(*record)) {
    background_.Go([this, record = *record, since = *since, status](const base::Context& ctx) {
      watchStall(ctx, since, kStallWatchWindow, kStallWatchPoll, status, record);
    });
  }
}

void App::ReportNetworkError(const base::Context&, const std::string& code, const std::string& trigger, bool shown,
                             const std::string& source) {
  const std::string c = base::ToUpper(std::string(base::TrimSpace(code)));
  if (c != "N1" && c != "N2") return;
  json::Value evidence = json::Value::object();
  if (apiClient_) {
    const netintel::NetworkEvidence ev = networkIntel_.LastNetworkEvidence();
    evidence["neutral_probe"] = ev.NeutralProbe;
    evidence["api_probe"] = ev.APIProbe;
  }
  const std::string t(base::TrimSpace(trigger));
  if (shown) {
    recordNetworkErrorEvent("network_error_shown", c, t, "", evidence);
    return;
  }
  std::string reason(base::TrimSpace(source));
  if (!knownSuppressionReasons().contains(reason)) reason = "background_source";
  recordNetworkErrorEvent("network_error_suppressed", c, t, reason, evidence);
}

}  // namespace tavro::desktop
