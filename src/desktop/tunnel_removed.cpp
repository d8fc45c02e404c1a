// A tunnel that went away: the control-plane connections opened over it are
// closed, and when the daemon lost the tunnel on its own (no start or stop of
// this client running) the stale connection record is settled once, with the
// end reason the daemon's status gives.
#include <string>

#include "desktop/app.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/stores/active_connection_store.h"
#include "netintel/network_intel_gate.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/connect/connection_runs.h"

namespace tavro::desktop {

bool App::serviceLostAttempt(const ipc::StatusResult& status) {
  return status.status == ipc::Status::kDisconnected && status.attempt_id.empty() && !status.attempt &&
         !status.recovering;
}

bool App::canSettleServiceRemoval() {
  if (keepConnected_->SwitchRunning()) return false;
  if (tunnelAttempts_->Transition().running()) return false;
  return !runs_->UserDisconnected();
}

std::optional<ActiveConnection> App::takeActiveConnectionIf(
    const ActiveConnection& expected, const std::function<bool(const ActiveConnection&)>& claim) {
  std::optional<ActiveConnection> taken = connection_->TakeIf([&](const ActiveConnection& cur) {
    // Instants compare as instants: the record keeps no monotonic reading.
    if (cur.ConnectionID != expected.ConnectionID || cur.RequestID != expected.RequestID ||
        cur.StartedAt != expected.StartedAt) {
      return false;
    }
    return !claim || claim(cur);
  });
  if (!taken) return std::nullopt;
  connection_->PersistLatest();
  return taken;
}

void App::dropTunnelEraConnections() {
  const std::string source = tunnelAttempts_->Transition().running() ? "app_stop" : "service_removed";
  const size_t closed = networkIntel_.CloseTunnelConnections();
  writeDiagnosticLog("tunnel removed source=" + source + " closed_connections=" + std::to_string(closed));
  if (source == "service_removed") settleRemovedConnection(false);
}

void App::settleRemovedConnection(bool) {
  auto seen = currentActiveConnection();
  if (!seen) return;
  runs_->RunControlTask([this, seen = *seen](const base::Context& ctx) {
    auto status = truth_->DaemonStatus(ctx);
    if (!status || !serviceLostAttempt(*status) || !canSettleServiceRemoval()) return;
    auto record = takeActiveConnectionIf(seen, nullptr);
    if (!record) return;
    resetStallEpisode();
    const LostConnectionEnd end = lostConnectionEnd(*status, record->EndReason);
    tunnelStop_->RecordEvent(&*record, "service-removed:" + end.trigger, end.reason.Text());
    settleConnection(ctx, tunnelStop_->Report(*record, 0, 0, end.reason.Text()));
  });
}

void App::settleConnection(const base::Context& ctx, const apirecords::DisconnectRequest& report) {
  disconnectQueue_->Enqueue(report);
  if (auto replay = disconnectQueue_->Retry(ctx); !replay) {
    writeSupportLog("disconnect report queued: " + replay.error().Text());
  }
}

}  // namespace tavro::desktop
