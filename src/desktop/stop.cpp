// Stopping tunnels and telling the service that a connection ended: the
// bound stop, the inner stop of every other path, the disconnect report and
// the start-up reconciliation of a connection the last run left behind.
#include <algorithm>
#include <chrono>
#include <future>
#include <limits>

#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect_failure.h"
#include "ids/ids.h"
#include "service/network/adapter.h"
#include "traffic/merger.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/connect/connection_runs.h"

namespace tavro::desktop {

namespace {

constexpr auto kStopDeadline = std::chrono::seconds(10);
constexpr auto kInnerStopDeadline = std::chrono::seconds(9);
constexpr auto kReleaseDeadline = std::chrono::seconds(10);
constexpr auto kTrafficRefreshDeadline = std::chrono::seconds(5);
constexpr auto kBestEffortReportDeadline = std::chrono::seconds(5);

}  // namespace

DisconnectReason disconnectReasonFor(std::string_view text) {
  const auto r = base::FromWire<DisconnectReason>(base::ToLower(base::TrimSpace(text)));
  if (!r) return DisconnectReason::kUser;
  switch (*r) {
    case DisconnectReason::kStalled:
    case DisconnectReason::kAutoSwitch:
    case DisconnectReason::kProbeFailed:
    case DisconnectReason::kAppBackground:
    case DisconnectReason::kNetworkChanged:
      return *r;
    case DisconnectReason::kUnknown:
    case DisconnectReason::kUser:
    case DisconnectReason::kOther:
    case DisconnectReason::kQuotaExceeded:
    case DisconnectReason::kSystemRevoked:
    case DisconnectReason::kSessionExpired:
      return DisconnectReason::kUser;
  }
  return DisconnectReason::kUser;
}

LostConnectionEnd lostConnectionEnd(const ipc::StatusResult& status, const std::string& recordedReason) {
  if (RecoveryOutcomeOf(status) == RecoveryOutcome::kFailed) return {"recovery_exhausted", DisconnectReason::kStalled};
  if (!recordedReason.empty()) return {"recorded_end_reason", DisconnectReasonValue::FromText(recordedReason)};
  for (const auto& d : status.recovery_diagnostics) {
    if (d.step == "system") return {"system_disconnect", DisconnectReason::kSystemRevoked};
  }
  return {"service_not_connected", DisconnectReason::kOther};
}

int64_t cappedCounter(uint64_t value) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

apirecords::DisconnectRequest App::disconnectRequest(const ActiveConnection& record, uint64_t bytesSent, uint64_t bytesRecv,
                                              const std::string& reason) {
  apirecords::DisconnectRequest r;
  r.NodeID = record.NodeID;
  r.ConnectionID = record.ConnectionID;
  r.DeviceID = record.DeviceID;
  r.RequestID = record.RequestID;
  r.BytesSent = cappedCounter(bytesSent);
  r.BytesRecv = cappedCounter(bytesRecv);
  r.Duration = record.StartedAt.IsZero() ? 0 : ElapsedSeconds(record.StartedAt, base::Time::FromSys(clock_->Now()));
  r.DisconnectEventID = ids::NewUUID();
  r.DisconnectReason = apirecords::NormalizeDisconnectReason(reason);
  r.NetworkType = currentNetworkType();
  if (record.ProbeSuccess > 0) r.ProbeSuccessCount = record.ProbeSuccess;
  markGuestDisconnectEvent(record, r.DisconnectEventID);
  return r;
}

void App::recordDisconnectEvent(const ActiveConnection* record, const std::string& trigger,
                                const std::string& reason) {
  logging::Record rec;
  rec.Level = "info";
  rec.Cat = "recovery";
  rec.Event = "disconnect";
  json::Value fields = json::Value::object();
  fields["trigger"] = std::string(base::TrimSpace(trigger));
  fields["disconnect_reason"] = apirecords::NormalizeDisconnectReason(reason);
  fields["network_type"] = currentNetworkType();
  if (record) {
    rec.ConnID = record->ConnectionID;
    rec.NodeID = record->NodeID;
    fields["mode"] = record->AutoPool.empty() ? "manual" : "auto";
  }
  rec.Fields = std::move(fields);
  recordDiagnostic(rec);
}

void App::resetStallEpisode() {
  if (stallDetector_) stallDetector_->Reset();
  keepConnected_->CloseStall();
}

base::Result<StopTunnelOutput> App::StopTunnel(const base::Context& ctx, const std::string& reason) {
  auto [stopCtx, stopCancel] = base::WithTimeout(base::WithoutCancel(ctx), kStopDeadline, *clock_);
  base::ScopedCancel stopDone(stopCancel);
  const bool stallOpen = !keepConnected_->StallSince().IsZero();
  cancelConnectionRuns();
  // The connect progress reads "idle" with nothing else from here on.
  setProgress([](ConnectProgress& p) { p = ConnectProgress{}; });

  // The network block is released beside the stop, under a context of its
  // own, so neither waits for the other.
  auto [releaseCtx, releaseCancel] = base::WithTimeout(base::WithoutCancel(ctx), kReleaseDeadline, *clock_);
  base::ScopedCancel releaseDone(releaseCancel);
  auto released = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> releaseResult = released->get_future();
  const bool started = background_.Go([this, released, releaseCtx = releaseCtx](const base::Context&) {
    released->set_value(runs_->ReleaseNetworkBlock(releaseCtx));
  });
  // The App is going away and takes no background work: release here, so
  // the stop still gets its answer.
  if (!started) released->set_value(runs_->ReleaseNetworkBlock(releaseCtx));

  auto [out, err] = stopTunnelWith(stopCtx, reason, disconnectReasonFor(reason));
  const base::Error releaseErr = releaseResult.get();

  if (stallOpen) {
    runs_->RunControlTask([this](const base::Context& taskCtx) {
      auto [c, cancel] = base::WithTimeout(taskCtx, kTrafficRefreshDeadline, *clock_);
      base::ScopedCancel done(cancel);
      if (auto state = trafficService_.FetchTrafficState(c)) (void)traffic_->Apply(*state);
    });
  }
  if (err) return base::Fail(wrapError(joinErrors({err, releaseErr})));
  if (releaseErr) {
    // The tunnel is down and its report queued; a block that could not be
    // lifted must not make the stop (or quitting) look failed.
    writeDiagnosticLog("disconnect network_block_release_error=" + releaseErr.Text());
    out.Warning = "network block release failed: " + releaseErr.Text();
  }
  return out;
}

StopTunnelOutcome App::stopTunnelWith(const base::Context& ctx, const std::string& trigger, DisconnectReason reason) {
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kInnerStopDeadline, *clock_);
  base::ScopedCancel done(cancel);
  const std::string normalized = apirecords::NormalizeDisconnectReason(base::ToWire(reason));
  writeDiagnosticLog("disconnect requested reason=" + trigger);
  const std::optional<ActiveConnection> record = takeActiveConnection();
  recordDisconnectEvent(record ? &*record : nullptr, trigger, normalized);
  resetStallEpisode();

  StopTunnelOutput out;
  auto stopped = tunnelAttempts_->Stop(c, trigger);
  if (!stopped) {
    if (proxyAdapter_) (void)proxyAdapter_->Stop(c);
    writeDiagnosticLog("disconnect stop_tunnel_error=" + stopped.error().Text());
    if (record) {
      out.pendingDisconnect = disconnectRequest(*record, 0, 0, normalized);
      enqueueDisconnectRequest(*out.pendingDisconnect);
    }
    return {out, stopped.error()};
  }
  if (proxyAdapter_) {
    if (base::Error e = proxyAdapter_->Stop(c)) writeDiagnosticLog("disconnect proxy_adapter_error=" + e.Text());
  }
  out.Status = stopped->status.Text();
  out.Stats.BytesSent = stopped->stats.bytes_sent;
  out.Stats.BytesRecv = stopped->stats.bytes_recv;
  if (record) {
    apirecords::DisconnectRequest report =
        disconnectRequest(*record, stopped->stats.bytes_sent, stopped->stats.bytes_recv, normalized);
    if (normalized == "network_changed") {
      // The network is changing under us: keep the report for the next replay.
      enqueueDisconnectRequest(report);
      return {out, {}};
    }
    queueDisconnectAndReplay(report);
    out.pendingDisconnect = std::move(report);
  }
  writeDiagnosticLog("disconnect completed status=" + out.Status);
  return {out, {}};
}

void App::queueDisconnectAndReplay(const apirecords::DisconnectRequest& report) {
  enqueueDisconnectRequest(report);
  runs_->RunControlTask([this](const base::Context& ctx) {
    DisconnectReplay replay = replayPendingDisconnects(ctx);
    StopTunnelOutput applied;
    if (replay.err) writeDiagnosticLog("disconnect report queued: " + replay.err.Text());
    if (replay.answered) applyDisconnectResponse(ctx, applied, replay.answer);
  });
}

void App::reportDisconnectBestEffort(const base::Context& ctx, const std::string& connectionID,
                                     const std::string& requestID, const std::string& reason,
                                     const apirecords::ConnectRequest& request) {
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kBestEffortReportDeadline, *clock_);
  base::ScopedCancel done(cancel);
  apirecords::DisconnectRequest r;
  r.NodeID = request.NodeID;
  r.DeviceID = request.DeviceID;
  r.ConnectionID = connectionID;
  r.RequestID = requestID;
  r.DisconnectEventID = ids::NewUUID();
  r.DisconnectReason = apirecords::NormalizeDisconnectReason(reason);
  r.NetworkType = currentNetworkType();
  DisconnectReplay sent = reportDisconnectWithQueue(c, r);
  if (sent.err) writeDiagnosticLog("best-effort disconnect report failed: " + sent.err.Text());
}

void App::applyDisconnectResponse(const base::Context& ctx, StopTunnelOutput& out,
                                  const apirecords::DisconnectResponse& answer) {
  if (answer.TrafficExceeded.value_or(false)) out.TrafficExceeded = true;
  const std::string mode = base::ToLower(base::TrimSpace(answer.DisconnectTrafficMode));
  std::optional<apirecords::TrafficState> state = answer.TrafficState;
  if (!state || mode == "shadow" || mode == "ignore") {
    auto fetched = trafficService_.FetchTrafficState(ctx);
    if (!fetched) return;
    state = *fetched;
  }
  (void)traffic_->Apply(state);
}

base::Result<std::string> App::ReconcileConnection(const base::Context& ctx) {
  auto state = connectionState(ctx);
  if (!state) return base::Fail(state.error());
  if (*state == ConnectionState::kConnected || *state == ConnectionState::kConnecting ||
      *state == ConnectionState::kRecovering) {
    return state->Text();
  }

  if (auto record = takeActiveConnection()) {
    ipc::StatusResult status;
    if (auto s = ipcClient_->GetStatus(ctx)) status = *s;
    const LostConnectionEnd end = lostConnectionEnd(status, record->EndReason);
    recordDisconnectEvent(&*record, "reconcile:" + end.trigger, end.reason.Text());
    DisconnectReplay sent = reportDisconnectWithQueue(ctx, disconnectRequest(*record, 0, 0, end.reason.Text()));
    if (sent.err) writeDiagnosticLog("reconcile disconnect report queued: " + sent.err.Text());
  }
  (void)replayPendingDisconnects(ctx);
  return state->Text();
}

}  // namespace tavro::desktop
