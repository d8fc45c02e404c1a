#include "desktop/connect/tunnel_truth.h"

#include <span>
#include <utility>

#include "base/strings.h"
#include "desktop/attempt_evidence.h"
#include "desktop/connect/tunnel_attempts.h"

namespace tavro::desktop {

namespace {

struct TruthMapping {
  SystemTunnel sys;
  AppTunnel app;
};

TruthMapping mapStatus(const ipc::StatusResult& s) {
  if (s.recovering) return {SystemTunnel::kPresent, AppTunnel::kReasserting};
  if (s.status == ipc::Status::kConnected) return {SystemTunnel::kPresent, AppTunnel::kConnected};
  if (s.status == ipc::Status::kConnecting) return {SystemTunnel::kPresent, AppTunnel::kConnecting};
  if (s.status == ipc::Status::kDisconnecting) return {SystemTunnel::kPresent, AppTunnel::kDisconnecting};
  if (s.status == ipc::Status::kFailed && s.attempt && !AttemptEnded(*s.attempt)) {
    return {SystemTunnel::kPresent, AppTunnel::kReasserting};
  }
  return {SystemTunnel::kAbsent, AppTunnel::kDisconnected};
}

// Who asked for an orphan check: the user's retry and the start run always
// and are journalled whatever they find; any other trigger (a timer, the
// window coming forward) is throttled and journalled only when it acts.
enum class OrphanCheckTrigger { kUnknown, kRetry, kColdStart };
inline constexpr base::WireName<OrphanCheckTrigger> kOrphanCheckTriggerNames[] = {
    {OrphanCheckTrigger::kRetry, "retry"},
    {OrphanCheckTrigger::kColdStart, "cold_start"},
};
constexpr auto WireNames(OrphanCheckTrigger) {
  return std::span(kOrphanCheckTriggerNames);
}
using OrphanCheckTriggerValue = base::OpenEnum<OrphanCheckTrigger>;

bool explicitOrphanTrigger(const std::string& trigger) {
  return OrphanCheckTriggerValue::FromText(trigger) != OrphanCheckTrigger::kUnknown;
}

bool retryTrigger(const std::string& trigger) {
  return OrphanCheckTriggerValue::FromText(trigger) == OrphanCheckTrigger::kRetry;
}

}  // namespace

TunnelTruth::TunnelTruth(TunnelTruthOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &base::SystemClock();
}

void TunnelTruth::Observe(const ipc::StatusResult& status) {
  const TruthMapping m = mapStatus(status);
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    removed = systemTunnel_ == SystemTunnel::kPresent && m.sys == SystemTunnel::kAbsent;
    systemTunnel_ = m.sys;
    appTunnel_ = m.app;
    observedAt_ = options_.clock->Steady();
  }
  if (!removed) return;
  if (options_.transitionRunning && options_.transitionRunning()) return;
  if (options_.tunnelRemoved) options_.tunnelRemoved();
}

bool TunnelTruth::freshLocked() const {
  return observedAt_ && options_.clock->Steady() - *observedAt_ <= kFresh;
}

SystemTunnel TunnelTruth::SystemState() {
  std::lock_guard lock(mu_);
  if (!freshLocked()) return SystemTunnel::kUnknown;
  return systemTunnel_;
}

AppTunnel TunnelTruth::AppState() {
  std::lock_guard lock(mu_);
  const bool held = options_.activeConnectionHeld && options_.activeConnectionHeld();
  if (!freshLocked()) return held ? AppTunnel::kConnected : AppTunnel::kDisconnected;
  if (!held && (appTunnel_ == AppTunnel::kConnected || appTunnel_ == AppTunnel::kReasserting)) {
    return AppTunnel::kDisconnected;
  }
  return appTunnel_;
}

bool TunnelTruth::TakeOrphanCheck(bool explicitTrigger) {
  std::lock_guard lock(mu_);
  const base::SteadyTime now = options_.clock->Steady();
  if (!explicitTrigger && orphanCheck_ && now - *orphanCheck_ < kOrphanThrottle) return false;
  orphanCheck_ = now;
  return true;
}

bool TunnelTruth::OrphanCleanupFailed() {
  std::lock_guard lock(mu_);
  return orphanCleanupFailed_;
}

void TunnelTruth::SetOrphanCleanupFailed(bool failed) {
  std::lock_guard lock(mu_);
  orphanCleanupFailed_ = failed;
}

std::unique_lock<std::mutex> TunnelTruth::TryConfirm() { return std::unique_lock(confirmMu_, std::try_to_lock); }

// ---- The orphan check ----

void TunnelTruth::journal(const logging::Record& rec) {
  if (options_.journal) options_.journal(rec);
}

bool TunnelTruth::connectInProgress() {
  return options_.connectInProgress && options_.connectInProgress();
}

std::optional<ActiveConnection> TunnelTruth::activeConnection() {
  return options_.activeConnection ? options_.activeConnection() : std::nullopt;
}

void TunnelTruth::recordTunnelEvent(const std::string& event, const std::string& source, const std::string& result) {
  logging::Record r;
  r.Level = "info";
  r.Cat = "tunnel";
  r.Event = event;
  json::Value fields = json::Value::object();
  fields["trigger"] = "orphan_tunnel_cleanup";
  fields["source"] = source;
  if (!result.empty()) fields["result"] = result;
  r.Fields = std::move(fields);
  journal(r);
}

base::Result<ipc::StatusResult> TunnelTruth::DaemonStatus(const base::Context& ctx) {
  if (!options_.daemonStatus) return base::Fail(base::Error::New("tunnel truth: no daemon"));
  base::Error last;
  for (int i = 0; i < kOrphanStatusTries; ++i) {
    if (i > 0) {
      if (base::Error e = base::SleepFor(ctx, *options_.clock, kOrphanStatusPause)) return base::Fail(e);
    }
    auto [c, cancel] = base::WithTimeout(ctx, kOrphanStatusTimeout, *options_.clock);
    auto s = options_.daemonStatus(c);
    cancel();
    if (s) return s;
    last = s.error();
  }
  return base::Fail(last);
}

OrphanTunnelOutput TunnelTruth::CheckOrphan(const base::Context& ctx, const std::string& trigger) {
  const bool explicitTrigger = explicitOrphanTrigger(trigger);
  auto checkEvent = [&](const std::string& result) {
    if (explicitTrigger) recordTunnelEvent("orphan_tunnel_check", trigger, result);
  };
  auto answer = [](OrphanAnswer state) { return OrphanTunnelOutput{state}; };
  auto clearCandidate = [this] {
    if (options_.clearOrphanCandidate) options_.clearOrphanCandidate();
  };
  if (!TakeOrphanCheck(explicitTrigger)) return answer(OrphanAnswer::kSkipped);
  if (connectInProgress()) {
    checkEvent("busy");
    return answer(OrphanAnswer::kSkipped);
  }
  auto status = DaemonStatus(ctx);
  if (!status) {
    checkEvent("status_unavailable");
    return answer(OrphanAnswer::kUnknown);
  }
  const bool cleanupFailed = OrphanCleanupFailed();
  const bool retry = retryTrigger(trigger);
  const bool retryAfterFailure = retry && cleanupFailed;
  if (status->status == ipc::Status::kFailed) {
    if (cleanupFailed && !retry) {
      recordTunnelEvent("orphan_tunnel_cleanup", trigger, "failed");
      return answer(OrphanAnswer::kFailed);
    }
    if (!cleanupFailed && stopTerminal(*status)) {
      clearCandidate();
      checkEvent("no_tunnel");
      return answer(OrphanAnswer::kNone);
    }
  }
  Observe(*status);
  const bool disconnecting = status->status == ipc::Status::kDisconnecting;
  if (disconnecting || (SystemState() != SystemTunnel::kPresent && !retryAfterFailure)) {
    if (!disconnecting && !activeConnection() && !connectInProgress()) clearCandidate();
    checkEvent("no_tunnel");
    return answer(OrphanAnswer::kNone);
  }
  return stopOrphan(ctx, trigger, *status);
}

OrphanTunnelOutput TunnelTruth::stopOrphan(const base::Context& ctx, const std::string& trigger,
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
  std::optional<RunLockGuard> runLock = options_.tryRunLock ? options_.tryRunLock() : std::nullopt;
  if (!runLock || connectInProgress()) {
    checkEvent("busy");
    return answer(OrphanAnswer::kSkipped);
  }
  if (options_.markRunDraining) options_.markRunDraining();
  auto releaseRun = [&] { runLock->Release(); };
  if (activeConnection()) {
    releaseRun();
    checkEvent("app_connected");
    return answer(OrphanAnswer::kNone);
  }
  recordTunnelEvent("orphan_tunnel_detected", trigger, "");
  std::optional<OrphanCandidate> candidate =
      options_.loadOrphanCandidate ? options_.loadOrphanCandidate() : std::nullopt;
  // The stop names the attempt this check found, not one the client may
  // still remember from an earlier tunnel (which the daemon would refuse as
  // stale); a tunnel that changed since the read is refused instead of
  // stopped unseen.
  if (options_.setAttemptID) options_.setAttemptID(status.attempt_id);
  StopTunnelOutcome stopped;
  if (options_.stopTunnel) {
    stopped = options_.stopTunnel(ctx, StopTrigger::kOrphanCleanup, DisconnectReason::kOther);
  } else {
    stopped.err = base::Error::New("tunnel truth: no stop");
  }
  releaseRun();
  if (!stopped.err && stopped.out.Status != base::ToWire(ipc::Status::kFailed)) {
    settleOrphanCandidate(ctx, candidate, trigger);
    SetOrphanCleanupFailed(false);
    ipc::StatusResult gone;
    gone.status = ipc::Status::kDisconnected;
    Observe(gone);
    if (options_.invalidateNetworkProbe) options_.invalidateNetworkProbe();
    recordTunnelEvent("orphan_tunnel_cleanup", trigger, "cleaned");
    return answer(OrphanAnswer::kCleaned);
  }
  SetOrphanCleanupFailed(true);
  if (candidate && options_.writeOrphanCandidate) options_.writeOrphanCandidate(*candidate);
  recordTunnelEvent("orphan_tunnel_cleanup", trigger, "failed");
  return answer(OrphanAnswer::kFailed);
}

void TunnelTruth::settleOrphanCandidate(const base::Context& ctx, const std::optional<OrphanCandidate>& candidate,
                                        const std::string& trigger) {
  const base::CancelableContext settle =
      base::WithTimeout(base::WithoutCancel(ctx), kOrphanSettleDeadline, *options_.clock);
  base::ScopedCancel done(settle.cancel);
  const base::Context& c = settle.ctx;
  auto replay = [&] {
    if (options_.replayReports) options_.replayReports(c);
  };
  if (!candidate) {
    replay();
    return;
  }
  const std::string user = options_.sessionUserID ? options_.sessionUserID() : std::string();
  if (user.empty() || user != candidate->UserID) {
    recordTunnelEvent("orphan_disconnect_report", trigger, "user_mismatch");
    replay();
    return;
  }
  ActiveConnection record;
  record.NodeID = candidate->NodeID;
  record.ConnectionID = candidate->ConnectionID;
  record.DeviceID = candidate->DeviceID;
  record.RequestID = candidate->RequestID;
  record.StartedAt = candidate->StartedAt;
  if (options_.settleConnection) options_.settleConnection(c, record);
  recordTunnelEvent("orphan_disconnect_report", trigger, "submitted");
}

// ---- The path confirmation ----

TunnelConfirmOutput TunnelTruth::ConfirmPath(const base::Context& ctx, const std::string& source) {
  std::unique_lock confirm = TryConfirm();
  if (!confirm.owns_lock() || !options_.daemonStatus) return {ConfirmAnswer::kSkipped};
  base::Result<ipc::StatusResult> status = [&] {
    auto [c, cancel] = base::WithTimeout(ctx, kConfirmTimeout, *options_.clock);
    auto s = options_.daemonStatus(c);
    cancel();
    return s;
  }();
  if (!status) return {ConfirmAnswer::kSkipped};
  Observe(*status);
  if (status->status != ipc::Status::kConnected || status->recovering || !activeConnection() || connectInProgress()) {
    return {ConfirmAnswer::kSkipped};
  }
  if (auto okAt = base::ParseRFC3339(status->last_probe_ok_at)) {
    if (base::Time::FromSys(options_.clock->Now()).Sub(*okAt) <= kProbeFresh) return {ConfirmAnswer::kFresh};
  }
  base::Result<ipc::ProbeTunnelResult> probe = [&]() -> base::Result<ipc::ProbeTunnelResult> {
    if (!options_.probeTunnel) return base::Fail(base::Error::New("tunnel truth: no probe"));
    auto [c, cancel] = base::WithTimeout(ctx, kConfirmTimeout, *options_.clock);
    auto p = options_.probeTunnel(c);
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
  journal(r);
  if (options_.stallSuspected) options_.stallSuspected();
  return {ConfirmAnswer::kFailed};
}

}  // namespace tavro::desktop
