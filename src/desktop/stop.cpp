// The page's stop and start-up reconciliation, and the tunnel stop's hooks
// into the rest of the App.
#include "desktop/app.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect_failure.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/stores/disconnect_queue.h"
#include "ids/ids.h"
#include "service/network/adapter.h"
#include "traffic/merger.h"

namespace tavro::desktop {

// Each hook reads its App member when it is called, not here, so runs_, tunnelAttempts_,
// disconnectQueue_ and the others used without a null test must exist by the time a stop runs.
// Only clock_ is copied now. StopTunnel and ReconcileConnection use tunnelStop_ unchecked, so this
// has to run before either.
void App::constructTunnelStop() {
  TunnelStopOptions o;
  o.clock = clock_;
  o.cancelRuns = [this] { cancelConnectionRuns(); };
  o.resetProgress = [this] { setProgress([](ConnectProgress& p) { p = ConnectProgress{}; }); };
  o.releaseNetworkBlock = [this](const base::Context& ctx) { return runs_->ReleaseNetworkBlock(ctx); };
  // The bool from Go must be passed on: on false, StopAll releases the network block on its own
  // thread instead of waiting for a task that was not taken.
  o.background = [this](std::function<void(const base::Context&)> task) { return background_.Go(std::move(task)); };
  o.controlTask = [this](std::function<void(const base::Context&)> task) { runs_->RunControlTask(std::move(task)); };
  o.takeConnection = [this] { return takeActiveConnection(); };
  o.stopAttempt = [this](const base::Context& ctx, const std::string& trigger) {
    return tunnelAttempts_->Stop(ctx, trigger);
  };
  // Without an adapter the empty error counts as a successful stop.
  o.stopProxy = [this](const base::Context& ctx) { return proxyAdapter_ ? proxyAdapter_->Stop(ctx) : base::Error(); };
  o.daemonStatus = [this](const base::Context& ctx) { return ipcClient_->GetStatus(ctx); };
  o.connectionState = [this](const base::Context& ctx) { return connectionState(ctx); };
  // An episode is open while its start time is non-zero; resetStall closes it, so the answer
  // changes during a stop.
  o.stallOpen = [this] { return !keepConnected_->StallSince().IsZero(); };
  o.resetStall = [this] { resetStallEpisode(); };
  o.fetchTraffic = [this](const base::Context& ctx) { return trafficService_.FetchTrafficState(ctx); };
  o.applyTraffic = [this](const std::optional<apirecords::TrafficState>& s) { (void)traffic_->Apply(s); };
  o.enqueue = [this](const apirecords::DisconnectRequest& r) { disconnectQueue_->Enqueue(r); };
  o.replay = [this](const base::Context& ctx) { return disconnectQueue_->Replay(ctx); };
  o.reportWithQueue = [this](const base::Context& ctx, const apirecords::DisconnectRequest& r) {
    return disconnectQueue_->ReportWithQueue(ctx, r);
  };
  o.markGuestEvent = [this](const ActiveConnection& record, const std::string& eventID) {
    markGuestDisconnectEvent(record, eventID);
  };
  o.networkType = [this] { return currentNetworkType(); };
  o.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  o.journal = [this](const logging::Record& rec) { recordDiagnostic(rec); };
  tunnelStop_ = std::make_unique<TunnelStop>(std::move(o));
}

// The detector may be absent, but keepConnected_ must exist.
void App::resetStallEpisode() {
  if (stallDetector_) stallDetector_->Reset();
  keepConnected_->CloseStall();
}

// A failed stop is wrapped for the page. If only the network block could not be lifted, the result
// is still a success, with the failure in its Warning.
base::Result<StopTunnelOutput> App::StopTunnel(const base::Context& ctx, const std::string& reason) {
  auto out = tunnelStop_->StopAll(ctx, reason);
  if (!out) return base::Fail(wrapError(out.error()));
  return out;
}

// Unlike StopTunnel, this passes the error on unwrapped.
base::Result<std::string> App::ReconcileConnection(const base::Context& ctx) {
  return tunnelStop_->Reconcile(ctx);
}

}  // namespace tavro::desktop
