// App's side of the connection's health reports: the network status and the
// two network actions of the page, the network and clock watchers, the node
// observations, quality reports and probe-failure diagnostics of the connect
// road. The work is in the components of this folder; App plugs them in.
#include <chrono>

#include "desktop/app.h"
#include "desktop/attempt_evidence.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/session_hooks.h"
#include "desktop/settings/desktop_settings.h"
#include "netintel/network_intel_gate.h"
#include "desktop/health/network_watch.h"
#include "desktop/health/node_observations.h"
#include "desktop/health/probe_diagnostics.h"
#include "desktop/health/quality_report.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/recovery/auto_switch.h"

namespace tavro::desktop {

namespace {

// A refusal that no later resume can overcome: access or sign-in.
bool resumeRefused(const base::Error& err) {
  // NetworkWatch asks this about the error of a failed resume: true makes it forget the paused
  // node, false makes it schedule another attempt. Prohibited access is tested on the raw error,
  // sign-in on the kind that mapError gives it.
  if (prohibitedRecoveryError(err)) return true;
  return mapError(err).Kind == "login_required";
}

}  // namespace

// Builds the network watch first, then the observations, the quality reports and the probe
// diagnostics, each from an options struct that is moved into it. The callbacks capture this and
// read App's members when they are called, so a member set later is picked up, and App must
// outlive the work of these components.
void App::constructHealth() {
  constructNetworkWatch();

  NodeObservationsOptions o;
  // Without a data directory the queue path is passed on empty instead of being built from the
  // bare file name.
  o.queuePath = paths_.dataDir.empty() ? "" : base::JoinPath(paths_.dataDir, kPendingObservationsFile);
  o.clock = clock_;
  o.send = [this](const base::Context& ctx, const apirecords::NodeObservationRequest& req) {
    return connectionService_.ReportNodeObservation(ctx, req);
  };
  // While no network watch exists the device network counts as usable, so a failure is not put
  // down to the device.
  o.deviceNetworkUnavailable = [this] { return networkWatch_ && networkWatch_->DeviceNetworkUnavailable(); };
  o.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  observations_ = std::make_unique<NodeObservations>(std::move(o));

  QualityReportsOptions q;
  q.clock = clock_;
  q.token = [this](const base::Context& ctx) { return tokenStore_->LoadToken(ctx); };
  // Read at each call rather than copied here, so the reports get the address the API client uses
  // at that time; empty without a client.
  q.activeBaseURL = [this] { return apiClient_ ? apiClient_->ActiveBaseURL() : std::string(); };
  q.product = identity_.Product;
  q.platform = identity_.Platform;
  q.appVersion = identity_.AppVersion;
  q.capabilities = [this] { return apiClient_ ? apiClient_->Capabilities() : std::vector<std::string>{}; };
  // An address in qualitySOCKS_ wins over the default constant. The test runs at each call, so the
  // address may also be set after construction.
  q.socksAddress = [this] { return qualitySOCKS_.empty() ? std::string(kQualitySOCKS5) : qualitySOCKS_; };
  q.caPEM = [this] { return probeCAPEM_; };
  q.deviceNetworkUnavailable = [this] { return networkWatch_ && networkWatch_->DeviceNetworkUnavailable(); };
  q.sendObservation = [this](const base::Context& ctx, const apirecords::NodeObservationRequest& req) {
    return connectionService_.ReportNodeObservation(ctx, req);
  };
  q.daemonStatus = [this](const base::Context& ctx) { return ipcClient_->GetStatus(ctx); };
  // The reports pass an unsigned index while AttemptIDAt takes a signed one; the index must fit in
  // int64_t to arrive unchanged.
  q.attemptID = [this](uint64_t index) { return attemptEvidence_->AttemptIDAt(static_cast<int64_t>(index)); };
  q.withGeneration = [](const base::Context& ctx, uint64_t generation) {
    return api::WithExpectedGeneration(ctx, generation);
  };
  quality_ = std::make_unique<QualityReports>(std::move(q));

  ProbeDiagnosticsOptions d;
  d.clock = clock_;
  // A failed load is passed on as an error, so that it cannot be mistaken for three switches that
  // are off. The values are positional: diagnostic logs, kill switch, LAN access. Keep their order
  // in step with the struct.
  d.settings = [this]() -> base::Result<ProbeDiagnosticSettings> {
    auto s = loadDesktopSettings();
    if (!s) return base::Fail(s.error());
    return ProbeDiagnosticSettings{s->DiagnosticLogsEnabled, s->KillSwitchEnabled, s->AllowLANEnabled};
  };
  d.status = [this](const base::Context& ctx) { return ipcClient_->GetStatus(ctx); };
  d.write = [this](const std::string& line) { writeDiagnosticLog(line); };
  probeDiagnostics_ = std::make_unique<ProbeFailureDiagnostics>(std::move(d));
}

// Connects NetworkWatch to the parts of App that it steers: the automatic switch, the tunnel stop,
// the connects and the API client. The callbacks run from the watch's own pause and resume tasks
// as well as from the page's poll.
void App::constructNetworkWatch() {
  NetworkWatchOptions n;
  n.source = networkSource_;
  n.clock = clock_;
  // A switch parked while the network was away resumes with it.
  n.autoSwitchPending = [this](const std::string&) { return autoSwitch_->Pending(); };
  n.runAutoSwitch = [this](const base::Context& ctx, const std::string& pool) { return autoSwitch_->Run(ctx, pool); };
  // The context is not used, as Finish judges by the run's error. Its answer decides whether the
  // resume is over, even when the run itself failed.
  n.finishAutoSwitch = [this](const base::Context&, const base::Error& err) { return autoSwitch_->Finish(err); };
  // The pool decides how a paused connection comes back: with one, the resume selects again within
  // that pool; with an empty one it reconnects the same node.
  n.activeConnection = [this]() -> std::optional<NetworkConnection> {
    auto a = currentActiveConnection();
    if (!a) return std::nullopt;
    return NetworkConnection{a->NodeID, a->AutoPool};
  };
  // Just kPresent counts as a tunnel; a state that could not be determined reads as no tunnel.
  n.systemTunnelPresent = [this] { return (truth_->SystemState() == SystemTunnel::kPresent); };
  // True together with an active connection sends the evaluation to followDaemon, which reports
  // changes but starts no pause or resume here.
  n.keepConnectedEnabled = [this] { return sameTunnelRecoveryRequired(); };
  // The result is dropped, and the watch has already stored the new state by then, so a failed
  // notice is not repeated until the network changes again.
  n.notifyNetworkBack = [this](const base::Context& ctx) {
    (void)ipcClient_->NotifyTunnelRecovery(ctx, ipc::NotifyTunnelRecoveryParams{"network_back"});
  };
  n.track = [this](const std::string& event, const json::Value& props) { trackEvent(event, props); };
  n.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  // The result is dropped because the pause ends the same way whatever the stop returns: the watch
  // clears its pausing mark and evaluates the network again.
  n.pauseStop = [this](const base::Context& ctx) {
    (void)tunnelStop_->Stop(ctx, StopTrigger::kNetworkChanged, DisconnectReason::kNetworkChanged);
  };
  n.userDisconnected = [this] { return runs_->UserDisconnected(); };
  // The details of the connection are dropped and just the error is handed on. An empty error
  // means success and makes the watch forget the paused node.
  n.connectPool = [this](const base::Context& ctx, const std::string& pool) -> base::Error {
    auto r = connectAutoPool(ctx, AutoSelectTrigger::kAutoReconnect, pool);
    return r ? base::Error() : r.error();
  };
  n.connectNode = [this](const base::Context& ctx, const std::string& node) -> base::Error {
    auto r = connectRequestedNode(ctx, node, false);
    return r ? base::Error() : r.error();
  };
  n.resumeRefused = resumeRefused;
  n.notifyClockChanged = [this] { networkIntel_.NotifyClockChanged(); };
  n.invalidateNetworkProbe = [this] { networkIntel_.InvalidateNetworkProbe(); };
  n.activeBaseURL = [this] { return apiClient_ ? apiClient_->ActiveBaseURL() : std::string(); };
  // A missing opener is returned as an error, so the login action is logged and journaled as
  // failed instead of passing as opened.
  n.openURL = [this](const std::string& url) {
    return openURL_ ? openURL_(url) : base::Error::New("no URL opener");
  };
  n.journal = [this](const logging::Record& r) { recordDiagnostic(r); };
  networkWatch_ = std::make_unique<NetworkWatch>(std::move(n));
}

// ---- Network status and actions ----

NetworkStatusOutput App::GetNetworkStatus(const base::Context& ctx) {
  // Before the watch exists the page is told that the network is available, so it shows no offline
  // notice without evidence.
  if (!networkWatch_) return NetworkStatusOutput{.Available = true};
  return networkWatch_->GetNetworkStatus(ctx);
}

bool App::ValidateNetworkRecovery(const base::Context& ctx) { return networkIntel_.ValidateNetworkRecovery(ctx); }

base::Error App::OpenNetworkLogin(const base::Context&) { return networkWatch_->OpenCaptivePortalLogin(); }

base::Error App::OpenDateTimeSettings(const base::Context&) {
  if (!openDateTimeSettings_) return base::Error::New("date and time settings unavailable");
  return openDateTimeSettings_();
}

// The result is "unknown" both without a watch and while the network source does not know its
// state.
std::string App::currentNetworkType() { return networkWatch_ ? networkWatch_->NetworkType() : "unknown"; }

void App::logNetworkFailure(const base::Error& err) {
  if (networkWatch_) networkWatch_->LogFailure(err);
}

// The original error is logged before it is wrapped, because LogFailure looks in it for the typed
// network failure with its entry, elapsed time and state.
base::Error App::networkFailure(const base::Error& err) {
  logNetworkFailure(err);
  return wrapError(err);
}

// Clears the recorded node as well as the running attempt; cancelling the attempt alone would let
// a later poll start the resume again.
void App::cancelNetworkResume() {
  if (networkWatch_) networkWatch_->CancelResume();
}

// ---- Node observations ----

void App::reportIndependentFailureAsync(ObservationPhase phase, const std::string& nodeID,
                                        const std::string& connectionID, const std::string& deviceID,
                                        const std::string& stage, const base::Time& occurredAt) {
  if (observations_) observations_->ReportIndependentFailureAsync(phase, nodeID, connectionID, deviceID, stage, occurredAt);
}

void App::retryPendingObservations() {
  if (observations_) observations_->RetryPendingAsync();
}

// ---- Quality reports ----

void App::reportQualitySuccess(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                               const std::string& connectionID, const std::string& nodeID,
                               const std::string& deviceID) {
  if (quality_) quality_->ReportSuccess(ctx, probe, connectionID, nodeID, deviceID);
}

void App::reportQualityFailure(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                               const std::string& connectionID, const std::string& nodeID,
                               const std::string& deviceID, const std::string& stage) {
  if (quality_) quality_->ReportFailure(ctx, probe, connectionID, nodeID, deviceID, stage);
}

SharedFailure App::sharedFailureAfterTeardown(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                                              const std::string& connectionID, const std::string& nodeID,
                                              uint64_t evidenceIndex, const std::string& deviceID,
                                              uint64_t generation) {
  // Without the quality component the answer is an empty SharedFailure, so callers must accept one
  // that carries no finding.
  if (!quality_) return {};
  return quality_->SharedFailureAfterTeardown(ctx, probe, connectionID, nodeID, evidenceIndex, deviceID, generation);
}

void App::captureProbeFailureDiagnostics(const base::Context& ctx, const reachability::Result& result) {
  if (probeDiagnostics_) probeDiagnostics_->Capture(ctx, result);
}

}  // namespace tavro::desktop
