// A tunnel that went away: the control-plane connections opened over it are
// closed, and when the daemon lost the tunnel on its own (no start or stop of
// this client running) the stale connection record is settled once, with the
// end reason the daemon's status gives.
#include <algorithm>
#include <chrono>
#include <string>

#include "base/files.h"
#include "desktop/app.h"
#include "ids/ids.h"
#include "netintel/network_intel_gate.h"

namespace tavro::desktop {

namespace {

struct EndReason {
  std::string suffix;
  std::string reason;
};

EndReason endReasonFor(const ipc::StatusResult& status, const ActiveConnection& record) {
  if (status.recovery_result == "failed") return {"recovery_exhausted", "stalled"};
  if (!record.EndReason.empty()) return {"recorded_end_reason", record.EndReason};
  for (const auto& d : status.recovery_diagnostics) {
    if (d.step == "system") return {"system_disconnect", "system_revoked"};
  }
  return {"service_not_connected", "other"};
}

}  // namespace

bool App::serviceLostAttempt(const ipc::StatusResult& status) {
  return status.status == ipc::kStatusDisconnected && status.attempt_id.empty() && !status.attempt &&
         !status.recovering;
}

bool App::canSettleServiceRemoval() {
  {
    std::lock_guard lock(recovery_.mu);
    if (recovery_.desktop.switching) return false;
  }
  if (tunnelTransition_.running()) return false;
  return !userDisconnected();
}

std::optional<ActiveConnection> App::takeActiveConnectionIf(
    const ActiveConnection& expected, const std::function<bool(const ActiveConnection&)>& claim) {
  {
    std::lock_guard lock(connection_.mu);
    const auto& cur = connection_.active;
    // Instants compare as instants: the record keeps no monotonic reading.
    if (!cur || cur->ConnectionID != expected.ConnectionID || cur->RequestID != expected.RequestID ||
        cur->StartedAt != expected.StartedAt) {
      return std::nullopt;
    }
    if (claim && !claim(*cur)) return std::nullopt;
  }
  // The store's take clears the record and deletes both state files. A record
  // replaced in between is not ours to take.
  auto taken = takeActiveConnection();
  if (taken && (taken->ConnectionID != expected.ConnectionID || taken->StartedAt != expected.StartedAt)) {
    setActiveConnection(*taken);
    return std::nullopt;
  }
  return taken;
}

void App::dropTunnelEraConnections() {
  const std::string source = tunnelTransition_.running() ? "app_stop" : "service_removed";
  const size_t closed = api::CloseTunnelConnections(apiClient_.get());
  writeDiagnosticLog("tunnel removed source=" + source + " closed_connections=" + std::to_string(closed));
  if (source == "service_removed") settleRemovedConnection(false);
}

void App::settleRemovedConnection(bool) {
  auto seen = currentActiveConnection();
  if (!seen) return;
  runControlTask([this, seen = *seen](const base::Context& ctx) {
    auto status = orphanStatus(ctx);
    if (!status || !serviceLostAttempt(*status) || !canSettleServiceRemoval()) return;
    auto record = takeActiveConnectionIf(seen, nullptr);
    if (!record) return;
    {
      // The stall episode ends with the connection.
      std::lock_guard lock(recovery_.mu);
      recovery_.stallSince = base::Time();
    }
    const EndReason end = endReasonFor(*status, *record);
    logging::Record r;
    r.Level = "info";
    r.Cat = "recovery";
    r.Event = "disconnect";
    r.Fields = json::Value{{"trigger", "service-removed:" + end.suffix}, {"reason", end.reason},
                           {"node_id", record->NodeID}};
    recordDiagnostic(r);
    const api::DisconnectRequest report = endedConnectionReport(record->NodeID, record->ConnectionID, record->DeviceID,
                                                                record->RequestID, record->StartedAt, end.reason);
    enqueueDisconnectRequest(report);
    if (auto replay = retryPendingDisconnects(ctx); !replay) {
      writeSupportLog("disconnect report queued: " + replay.error().Text());
    }
  });
}

api::DisconnectRequest App::endedConnectionReport(const std::string& nodeID, const std::string& connectionID,
                                                  const std::string& deviceID, const std::string& requestID,
                                                  const base::Time& startedAt, const std::string& reason) {
  api::DisconnectRequest report;
  report.NodeID = nodeID;
  report.ConnectionID = connectionID;
  report.DeviceID = deviceID;
  report.RequestID = requestID;
  report.DisconnectEventID = ids::NewUUID();
  report.DisconnectReason = reason;
  report.NetworkType = currentNetworkType();
  if (!startedAt.IsZero()) {
    const auto d = base::Time::FromSys(clock_->Now()).Sub(startedAt);
    report.Duration = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return report;
}

// ---- The orphan candidate file ----

std::string App::orphanCandidateFile() const { return paths_.dataDir + "/orphan-candidate.json"; }

std::optional<std::string> App::loadOrphanCandidateText() {
  auto t = base::ReadFile(orphanCandidateFile(), 64 << 10);
  if (!t) return std::nullopt;
  return *t;
}

void App::writeOrphanCandidateText(const std::string& text) {
  if (base::MakeDirs(paths_.dataDir, 0700)) return;
  (void)base::WriteFileInPlace(orphanCandidateFile(), text, 0600);
}

void App::clearOrphanCandidateFile() { (void)base::RemoveFile(orphanCandidateFile()); }

}  // namespace tavro::desktop
