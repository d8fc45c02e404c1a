// The tunnel truth's hooks into the rest of the App, the page's orphan check
// and path confirmation, the network-error events of the page, whether a
// status belongs to the client's own attempt, and a stall the daemon
// confirmed.
#include <chrono>
#include <optional>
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
#include "desktop/stop/tunnel_stop.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/traffic/traffic_quota.h"
#include "netintel/network_intel_gate.h"

namespace tavro::desktop {

namespace {

using namespace std::chrono_literals;

// Ties the tunnel truth to the App's stores, daemon calls and stop path, and passes the page's
// orphan check and path confirmation on to it. A stall confirmed by the daemon takes its own way:
// once it is shown to concern the held connection, it begins a recovery run, refreshes the traffic
// figures and may start a watch in the background. Network errors of the page are first normalised
// by helpers without side effects and then recorded with the last network evidence. The hooks use
// tunnelAttempts_, runs_ and the other members when called, so those must exist by then.
constexpr base::Duration kStallTrafficRefresh = 5s;
// Handed to watchStall together with the poll interval: 30 s at steps of 1 s leaves room for about
// 30 looks.
constexpr base::Duration kStallWatchWindow = 30s;
constexpr base::Duration kStallWatchPoll = 1s;

// The set is built on the first call, which C++ makes safe across threads, and lives until the
// program ends, so the returned reference stays valid.
const std::set<std::string, std::less<>>& knownSuppressionReasons() {
  static const std::set<std::string, std::less<>> reasons = {"single_probe", "recent_api_ok", "tunnel_present",
                                                             "background_source"};
  return reasons;
}

// One network error of the page as its journal event: "N1" and "N2" only
// (trimmed, any case); a suppression reason outside the known ones is
// "background_source".
struct NetworkErrorReport {
  std::string event;
  std::string code;
  std::string trigger;
  std::string reason;  // "" for a shown error
};

// For example " n2 " not shown, with source "foo", becomes "network_error_suppressed", "N2" and
// "background_source", so free text from the page does not become a reason. For a shown error the
// source is ignored, and a code such as "N3" gives no report.
std::optional<NetworkErrorReport> networkErrorReport(const std::string& code, const std::string& trigger, bool shown,
                                                     const std::string& source) {
  const std::string c = base::ToUpper(std::string(base::TrimSpace(code)));
  if (c != "N1" && c != "N2") return std::nullopt;
  const std::string t(base::TrimSpace(trigger));
  if (shown) return NetworkErrorReport{"network_error_shown", c, t, ""};
  std::string reason(base::TrimSpace(source));
  if (!knownSuppressionReasons().contains(reason)) reason = "background_source";
  return NetworkErrorReport{"network_error_suppressed", c, t, reason};
}

// The last network evidence, once the control-plane client exists.
json::Value evidenceOf(bool haveClient, netintel::NetworkIntelligence& intel) {
  json::Value evidence = json::Value::object();
  // Without a client the result is an empty JSON object, not null, so the event's evidence keeps
  // its shape.
  if (!haveClient) return evidence;
  const netintel::NetworkEvidence ev = intel.LastNetworkEvidence();
  evidence["neutral_probe"] = ev.NeutralProbe;
  evidence["api_probe"] = ev.APIProbe;
  return evidence;
}

}  // namespace

void App::constructTunnelTruth() {
  TunnelTruthOptions o;
  o.clock = clock_;
  o.activeConnectionHeld = [this] { return currentActiveConnection().has_value(); };
  o.transitionRunning = [this] { return tunnelAttempts_->Transition().running(); };
  o.tunnelRemoved = [this] { dropTunnelEraConnections(); };
  o.daemonStatus = [this](const base::Context& ctx) { return daemon().GetStatus(ctx); };
  o.probeTunnel = [this](const base::Context& ctx) { return daemon().ProbeTunnel(ctx); };
  o.connectInProgress = [this] { return connectInProgress(); };
  o.activeConnection = [this] { return currentActiveConnection(); };
  o.loadOrphanCandidate = [this] { return connection_->LoadOrphanCandidate(); };
  o.writeOrphanCandidate = [this](const OrphanCandidate& c) { connection_->WriteOrphanCandidate(c); };
  o.clearOrphanCandidate = [this] { connection_->ClearOrphanCandidate(); };
  // The lock is tried, not waited for, so a check made during a connect does not queue behind the
  // run that holds it.
  o.tryRunLock = [this] { return runs_->Lock().TryLock(); };
  o.markRunDraining = [this] { runs_->MarkStoppedRunDraining(); };
  o.setAttemptID = [this](const std::string& id) { tunnelAttempts_->SetAttemptID(id); };
  // The whole stop result is returned here, while the road's stopTunnel hook passes on just its
  // error.
  o.stopTunnel = [this](const base::Context& ctx, StopTrigger trigger, DisconnectReason reason) {
    return tunnelStop_->Stop(ctx, trigger, reason);
  };
  o.sessionUserID = [this] { return session_->Current().UserID; };
  o.settleConnection = [this](const base::Context& ctx, const ActiveConnection& record) {
    settleConnection(ctx, tunnelStop_->Report(record, 0, 0, "other"));
  };
  o.replayReports = [this](const base::Context& ctx) { (void)disconnectQueue_->Retry(ctx); };
  o.invalidateNetworkProbe = [this] { networkIntel_.InvalidateNetworkProbe(); };
  // Stall handling moves to a background task, so the code that suspects the stall is not held up
  // and its own context does not limit the work.
  o.stallSuspected = [this] { background_.Go([this](const base::Context&) { handleStall(); }); };
  o.journal = [this](const logging::Record& rec) { recordDiagnostic(rec); };
  truth_ = std::make_unique<TunnelTruth>(std::move(o));
}

// Without an attempt id a status can't be tied to this client's attempt, so it is refused before
// Matches is asked.
bool App::serviceStatusMatchesAttempt(const ipc::StatusResult& status) {
  if (status.attempt_id.empty()) return false;
  return tunnelAttempts_->Matches(status);
}

// Either side is enough: the tunnel's transition and the progress record are kept apart, and one
// may be busy while the other is not.
bool App::connectInProgress() {
  return tunnelAttempts_->Transition().busy() || progress_->Busy();
}

OrphanTunnelOutput App::CheckOrphanTunnel(const base::Context& ctx, const std::string& trigger) {
  return truth_->CheckOrphan(ctx, trigger);
}

TunnelConfirmOutput App::ConfirmTunnelPath(const base::Context& ctx, const std::string& source) {
  return truth_->ConfirmPath(ctx, source);
}

void App::noteServiceStall(const ipc::StatusResult& status) {
  const std::optional<ActiveConnection> record = currentActiveConnection();
  if (!record) return;
  // The daemon may be reporting on another node than the one now held, so node and attempt must
  // both match before anything is started.
  if (!status.stall_confirmed || status.recovery_node_id != record->NodeID) return;
  if (!serviceStatusMatchesAttempt(status)) return;
  // A confirmation time that does not parse as RFC 3339 drops the stall, because marking and
  // watching it both need that time.
  auto since = base::ParseRFC3339(status.stall_confirmed_at);
  if (!since) return;
  // A refusal here ends the handling, so no recovery run, event or refresh follows for this
  // status.
  if (!markStallDetected(*record, *since)) return;
  (void)ladder_->Begin(LadderTrigger::kInSessionStall, ladderLevelForStall(*record), LadderOriginOf(*record));
  recordStability("reasserting_set", &*record, json::Value{{"method", "same_tunnel"}});
  // The refresh runs apart from the caller and for 5 s at most; its result is dropped, so a failed
  // refresh does not disturb the recovery.
  runs_->RunControlTask([this](const base::Context& ctx) {
    auto [c, cancel] = base::WithTimeout(ctx, kStallTrafficRefresh, *clock_);
    base::ScopedCancel done(cancel);
    (void)trafficQuota_->Refresh(c, nullptr);
  });
  if (stallTeardownApplies(*record)) {
    // Record, time and status are copied into the task because it can outlive this call and the
    // caller's status.
    background_.Go([this, record = *record, since = *since, status](const base::Context& ctx) {
      watchStall(ctx, since, kStallWatchWindow, kStallWatchPoll, status, record);
    });
  }
}

void App::ReportNetworkError(const base::Context&, const std::string& code, const std::string& trigger, bool shown,
                             const std::string& source) {
  const std::optional<NetworkErrorReport> r = networkErrorReport(code, trigger, shown, source);
  if (!r) return;
  recordNetworkErrorEvent(r->event, r->code, r->trigger, r->reason, evidenceOf(apiClient_ != nullptr, networkIntel_));
}

}  // namespace tavro::desktop
