// The connect road's components, built with the hooks that join them to the
// rest of the App.
#include "appconfig/manager.h"
#include "desktop/attempt_evidence.h"
#include "desktop/app.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect/progress_board.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/routing_updates.h"
#include "desktop/health/probe_records.h"
#include "desktop/health/quality_report.h"
#include "desktop/recovery/ladder.h"
#include "desktop/sandbox_preflight.h"
#include "httptransport/transport.h"
#include "netintel/network_intel_gate.h"
#include "networkstatus/network_status.h"
#include "routing/manager.h"
#include "traffic/merger.h"
#include "desktop/connect/connection_selection.h"
#include "desktop/stores/recent_servers.h"
#include "desktop/stores/disconnect_queue.h"

namespace tavro::desktop {

// Builds the parts that carry out a connect and joins them to the rest of the App through
// callbacks. The tunnel attempts come first, then the tunnel truth, then the road, whose options
// are filled group by group and moved into it last. The callbacks capture just `this` and look
// members up when called, so a component made later can still be reached. By contrast clock_,
// ipcClient_, progress_, attemptEvidence_ and hostNetwork_ are read while the options are built
// and must be set before. The two methods at the end serve probes: one judges whether the device
// itself is at fault, the other gathers the probe settings.
void App::constructConnect() {
  tunnelAttempts_ = std::make_unique<TunnelAttempts>(TunnelAttemptsOptions{
      .clock = clock_,
      .daemon = ipcClient_,
      .updateEvidence = [this](uint64_t index,
                               const std::function<void(AttemptEvidenceList::Record&)>& edit) {
        // The attempts count evidence records with an unsigned index while the list takes a signed
        // one, hence the cast.
        attemptEvidence_->Update(static_cast<int64_t>(index), edit);
      },
      .observeSystemTunnel = [this](const ipc::StatusResult& s) { truth_->Observe(s); },
      .dropTunnelEraConnections = [this] { dropTunnelEraConnections(); },
      .routingEstablished =
          [this](const base::Context& ctx) { routingUpdates_->ReportStored(ctx, "connection_established"); },
      .settleOrphanedConnection = [this](const base::Context& ctx,
                                         const ipc::StatusResult& s) { settleOrphanedConnection(ctx, s); },
      .stopStale =
          [this](const base::Context& ctx) {
            // The lookup gives a pointer, null when the context carries no mark. An unmarked
            // connect and one marked false therefore both stop the old tunnel as kUser; a mark of
            // true alone gives kAutoSwitch.
            const bool* autoSwitch = ctx.Value(autoSwitchKey);
            const DisconnectReason reason =
                autoSwitch && *autoSwitch ? DisconnectReason::kAutoSwitch : DisconnectReason::kUser;
            // The trigger stays kSwitching for either reason, and just the error of the stop
            // result goes back to the attempts.
            return tunnelStop_->Stop(ctx, StopTrigger::kSwitching, reason).err;
          },
      .diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); },
  });
  // The attempts' hooks above dereference truth_, which is filled by this call, so no attempt may
  // observe a daemon status until it has returned.
  constructTunnelTruth();
  constructConnectRoad();
}

// Each hook method writes its own fields of the one local options object and reads none of the
// others', so their order among themselves is free; all of them have to run before the road is
// built.
void App::constructConnectRoad() {
  ConnectRoadOptions o;
  o.clock = clock_;
  // The road gets plain pointers and the App keeps ownership: progress_ and attemptEvidence_ must
  // live as long as road_ and must not be replaced under it.
  o.progress = progress_.get();
  o.evidence = attemptEvidence_.get();
  o.hostNetwork = hostNetwork_;
  o.journal = [this](const logging::Record& r) { recordDiagnostic(r); };
  o.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  roadRequestHooks(o);
  roadDaemonHooks(o);
  roadPreparationHooks(o);
  roadFailureHooks(o);
  roadServiceHooks(o);
  roadHealthHooks(o);
  roadOutcomeHooks(o);
  // The options are spent by the move. A hook assigned to `o` after this would not reach the road.
  road_ = std::make_unique<ConnectRoad>(std::move(o));
}

void App::roadRequestHooks(ConnectRoadOptions& o) {
  o.sandboxCheck = [this](const base::Context& ctx) { return sandboxPreflight().Check(ctx); };
  o.networkCheck = [this](const base::Context& ctx) { return apiClient_->gate().CheckNetwork(ctx); };
  o.configBlocked = [this] { return connectBlockedByConfig(); };
  // The road needs to know just whether there is a session, so the session value is dropped and an
  // empty error stands for success.
  o.ensureSession = [this](const base::Context& ctx) -> base::Error {
    auto s = session_->EnsureSession(ctx);
    return s ? base::Error() : s.error();
  };
  o.snapshotForRefresh = [this](const base::Context& ctx, bool force) {
    return serverSnapshotForRefresh(ctx, force, nullptr);
  };
  // The flag is read from the current config at each call, so a changed config applies to the next
  // check without rebuilding the road. With no app config it counts as off.
  o.freeSharedNodesEnabled = [this] { return appConfig_ && appConfig_->Current().Flags.FreeSharedNodesEnabled; };
  // Traffic blocks a connect only on a state that is known. Without a merger, or while `known` is
  // false, the empty error lets the connect go on, whatever `state` holds.
  o.trafficGate = [this]() -> base::Error {
    if (!traffic_) return {};
    auto [state, known] = traffic_->Current();
    return known ? traffic::ConnectionGate(true, state) : base::Error();
  };
  // Without a failure memory no node counts as recently failed, so none is passed over for that
  // reason.
  o.recentlyFailed = [this](const std::string& nodeID) { return failureMemory_ && failureMemory_->IsRecent(nodeID); };
  o.manualResult = [this](const base::Context& ctx, const base::Error& err) { selection_->ManualResult(ctx, err); };
}

// Starts and idle waits go through tunnelAttempts_ and stops through tunnelStop_, so the road
// shares their bookkeeping with the rest of the App; of these hooks just the status read calls
// ipcClient_ directly.
void App::roadDaemonHooks(ConnectRoadOptions& o) {
  o.ensureTunnelIdle = [this](const base::Context& ctx) { return tunnelAttempts_->EnsureIdle(ctx); };
  o.startTunnel = [this](const base::Context& ctx, uint64_t evidence, const ipc::StartTunnelParams& p) {
    return tunnelAttempts_->Start(ctx, evidence, p);
  };
  o.daemonStatus = [this](const base::Context& ctx) { return ipcClient_->GetStatus(ctx); };
  // This asks Matches at once, whereas serviceStatusMatchesAttempt first turns away a status with
  // an empty attempt_id; keep that difference in mind before swapping one for the other.
  o.statusMatchesAttempt = [this](const ipc::StatusResult& s) { return tunnelAttempts_->Matches(s); };
  o.stopTunnel = [this](const base::Context& ctx, StopTrigger trigger, DisconnectReason reason) {
    return tunnelStop_->Stop(ctx, trigger, reason).err;
  };
  o.syncKillSwitch = [this](const base::Context& ctx, KillSwitchMode mode) { return killSwitch_->Sync(ctx, mode); };
  o.detectOtherVPN = [this](const base::Context& ctx) { return sandboxPreflight().DetectOtherVPN(ctx); };
  o.otherVPNConflict = [this] { return sandboxPreflight().OtherVPNConflict(); };
}

void App::roadPreparationHooks(ConnectRoadOptions& o) {
  o.generation = [this] { return currentGeneration(); };
  o.settings = [this] { return loadDesktopSettings(); };
  o.preparerOptions = [this] { return connectionPreparer_->Options(); };
  o.authed = [this](const base::Context& ctx, const auth::EndpointClass& scope,
                    const std::function<base::Error(const base::Context&)>& call) { return authed(ctx, scope, call); };
  o.ownershipEnabled = [this] { return appConfig_ && appConfig_->Current().Flags.ConnectionOwnershipEnabled; };
  // Without an app config the list is empty, not an error; the road has to cope with having no
  // targets from here.
  o.configProbeTargets = [this] {
    return appConfig_ ? appConfig_->Current().ProbeTargets : std::vector<std::string>{};
  };
  o.probeSetup = [this] { return tunnelProbeSetup(); };
  o.controlPlaneHosts = [this] { return controlPlaneHosts(); };
  o.prepareControlPlaneDNS = [this](const base::Context& ctx) { prepareControlPlaneDNS(ctx); };
  // A client without a transport makes this a no-op.
  o.closeIdleConnections = [this] {
    if (const auto& transport = apiClient_->transport()) transport->CloseIdleConnections();
  };
  o.sameTunnelRecoveryRequired = [this] { return sameTunnelRecoveryRequired(); };
  o.routingSelection = [this](const routing::RoutingPreferences& prefs) { return routingUpdates_->Selection(prefs); };
}

void App::roadFailureHooks(ConnectRoadOptions& o) {
  o.classifyConnectFailure = [this](const base::Context& ctx, const base::Error& err) {
    return classifyConnectFailure(ctx, err);
  };
  o.classifyTunnelStartFailure = [this](const base::Context& ctx, const base::Error& err) {
    return classifyTunnelStartFailure(ctx, err);
  };
  o.handleNodeError = [this](const base::Context& ctx, const base::Error& err, const std::string& nodeID) {
    handleNodeError(ctx, err, nodeID);
  };
  o.prohibitedRecoveryError = [this](const base::Error& err) { return prohibitedRecoveryError(err); };
  o.recordPreflightFailure = [this](const std::string& stage, const base::Error& err) {
    recordPreflightFailure(stage, err);
  };
  // An empty error from this hook means that no fault of the device was found, not that the probe
  // succeeded.
  o.deviceFault = [this](const base::Context& ctx, const reachability::Result& probe) {
    return probeDeviceFault(ctx, probe);
  };
  o.logNetworkFailure = [this](const base::Error& err) { logNetworkFailure(err); };
}

void App::roadServiceHooks(ConnectRoadOptions& o) {
  o.reportConnect = [this](const base::Context& ctx, apirecords::ConnectRequest& request, bool ownership) {
    return reportConnect(ctx, request, ownership);
  };
  o.reportDisconnect = [this](const base::Context& ctx, const std::string& connectionID, const std::string& requestID,
                              const std::string& reason, const apirecords::ConnectRequest& request) {
    tunnelStop_->ReportBestEffort(ctx, connectionID, requestID, reason, request);
  };
  // The outcome of the retry is discarded, so queued disconnects that still can't be sent do not
  // fail the connect under way.
  o.retryPendingDisconnects = [this](const base::Context& ctx) { (void)disconnectQueue_->Retry(ctx); };
  o.setActiveConnection = [this](const ActiveConnection& record) { setActiveConnection(record); };
  o.updateActiveConnection = [this](const std::function<void(ActiveConnection&)>& edit) {
    updateActiveConnection(edit);
  };
  // The record that was taken is dropped here and just its presence is returned; whoever needs its
  // contents must read them before this call.
  o.takeActiveConnection = [this] { return takeActiveConnection().has_value(); };
}

void App::roadHealthHooks(ConnectRoadOptions& o) {
  // The stall detector, the probe journal and the failure memory may each be absent; the null
  // checks in this group turn their hooks into no-ops then.
  o.resetStallDetector = [this] {
    if (stallDetector_) stallDetector_->Reset();
  };
  o.journalProbe = [this](ProbeRecord record) {
    if (probeJournal_) probeJournal_->Add(std::move(record));
  };
  o.networkType = [this] { return currentNetworkType(); };
  o.captureProbeFailure = [this](const base::Context& ctx, const reachability::Result& r) {
    captureProbeFailureDiagnostics(ctx, r);
  };
  o.reportQualitySuccess = [this](const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                                  const std::string& connID, const std::string& nodeID, const std::string& deviceID) {
    reportQualitySuccess(ctx, probe, connID, nodeID, deviceID);
  };
  o.reportQualityFailure = [this](const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                                  const std::string& connID, const std::string& nodeID, const std::string& deviceID,
                                  const std::string& stage) {
    reportQualityFailure(ctx, probe, connID, nodeID, deviceID, stage);
  };
  o.sharedFailureAfterTeardown = [this](const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                                        const std::string& connID, const std::string& nodeID, uint64_t evidence,
                                        const std::string& deviceID, uint64_t generation) {
    return sharedFailureAfterTeardown(ctx, probe, connID, nodeID, evidence, deviceID, generation);
  };
  o.reportIndependentFailure = [this](ObservationPhase phase, const std::string& nodeID, const std::string& connID,
                                      const std::string& deviceID, const std::string& stage, const base::Time& at) {
    reportIndependentFailureAsync(phase, nodeID, connID, deviceID, stage, at);
  };
  o.retryPendingObservations = [this] { retryPendingObservations(); };
  o.recordFailedNode = [this](const std::string& nodeID) {
    if (failureMemory_) failureMemory_->Record(nodeID);
  };
}

void App::roadOutcomeHooks(ConnectRoadOptions& o) {
  // The trace is the same shared object that tracedConnect puts on the context. It reads the
  // trace's id and origin after the road returns, so what the ladder writes into it here decides
  // what follows the connect.
  o.tracePick = [this](const std::shared_ptr<LadderTrace>& trace, const std::string& nodeID, size_t index) {
    ladder_->TracePick(trace, nodeID, index);
  };
  o.traceResult = [this](const std::shared_ptr<LadderTrace>& trace, const std::string& nodeID, size_t index,
                         const base::Error& err) { ladder_->TraceResult(trace, nodeID, index, err); };
  o.recordAutomaticSwitches = [this](int64_t count) { recordAutomaticSwitches(count); };
  o.recordRecentServer = [this](const base::Context& ctx, uint64_t generation, const apirecords::GroupedServer& s) {
    recent_->RecordServer(ctx, generation, s);
  };
  // The returned context is the one to pass to the failed and succeeded hooks below, just as
  // connectRequestedNode reports its failure on the context it got back.
  o.beginReportingConnect = [this](const base::Context& ctx, const std::string& mode) {
    return beginReportingConnect(ctx, mode);
  };
  o.reportingConnectFailed = [this](const base::Context& ctx, const base::Error& err) {
    reportingConnectFailedContext(ctx, err);
  };
  o.reportingConnectSucceeded = [this](const base::Context& ctx, const apirecords::GroupedServer& s) {
    reportingConnectSucceeded(ctx, s);
  };
}

// The gate's own network check wins. After it only a certificate time failure in the probe counts
// against the device, and it is reported as a wrong clock; a probe that failed otherwise, say by a
// timeout, gives an empty error.
base::Error App::probeDeviceFault(const base::Context& ctx, const reachability::Result& probe) {
  if (base::Error gateFault = apiClient_->gate().CheckNetwork(ctx)) return gateFault;
  auto certificate = probe.CertificateTimeFailure();
  if (!certificate) return {};
  if (auto gate = networkIntel_.gate()) return gate->ClockFailureFromProbe(*certificate);
  // With no network intelligence gate to phrase it, the same kind of failure is put together here,
  // with the certificate failure as its cause. The evidence has to be set before FailureError
  // wraps the record.
  auto f = networkstatus::NewFailure(networkstatus::Code::kClockWrong, {}, apiClient_->ActiveBaseURL(),
                                     base::Error::New(*certificate));
  f->Evidence = std::string(netintel::kEvidenceProbeCertDate);
  return networkstatus::FailureError(f);
}

TunnelProbeSetup App::tunnelProbeSetup() {
  TunnelProbeSetup setup;
  // Targets set on the App win over those of the config, even when the set list is empty; with
  // neither source the list stays empty.
  if (probeTargets_) {
    setup.targets = *probeTargets_;
  } else if (appConfig_) {
    setup.targets = appConfig_->Current().ProbeTargets;
  }
  setup.caPEM = probeCAPEM_;
  // An empty proxy setting means the default local SOCKS5 address.
  setup.socks = probeSOCKS_.empty() ? kLocalSOCKS5 : probeSOCKS_;
  setup.roundGap = probeRoundGap_;
  return setup;
}

}  // namespace tavro::desktop
