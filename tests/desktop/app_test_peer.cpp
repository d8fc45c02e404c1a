/*
 * Gives tests a way into the private state of an App and of its DisconnectQueue. Most functions
 * forward in one step: some return a reference to a component the App holds, some replace a hook
 * or a probe value, and others call a private method with the arguments they got. The component
 * accessors dereference the App's pointers without a check, so they need a fully built App, and
 * their references are good only while that App lives. Nothing here takes a lock, so hooks belong
 * in place before another thread of the App may call them.
 */
#include "desktop/app_test_peer.h"

#include "base/wire_enum.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/engagement/funnels.h"
#include "desktop/kill_switch.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "desktop/servers/server_list.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/stop/tunnel_stop.h"

namespace tavro::desktop {

// A peer of its own, because access to the App's private members doesn't extend to those of the
// queue. It hands out the mutex itself and not a held lock: the test locks it, and must release it
// before the queue goes away.
std::mutex& DisconnectQueueTestPeer::replayMu(DisconnectQueue& queue) {
  return queue.replayMu_;
}

ConnectionRuns& AppTestPeer::runs(App& a) {
  return *a.runs_;
}

void AppTestPeer::setRunLockPolled(App& a, std::function<void()> fn) {
  a.runLockPolled_ = std::move(fn);
}

TunnelAttempts& AppTestPeer::attempt(App& a) {
  return *a.tunnelAttempts_;
}

ProgressBoard& AppTestPeer::progress(App& a) {
  return *a.progress_;
}

ServerList& AppTestPeer::servers(App& a) {
  return *a.servers_;
}

// The new function takes the place of the old one and is not chained to it. The old one is
// dropped, so a test that needs it back has to build another App. The same goes for the other hook
// setters.
void AppTestPeer::setConnectAuto(
    App& a, std::function<base::Result<json::Value>(const base::Context&, const std::string&)> fn) {
  a.connectAuto_ = std::move(fn);
}

// The function reports its outcome as a base::Error, where a value that tests false means success.
void AppTestPeer::setKillSwitchApply(App& a,
                                     std::function<base::Error(const base::Context&, bool, KillSwitchMode)> fn) {
  a.killSwitchApply_ = std::move(fn);
}

void AppTestPeer::setNetworkBlockQuery(App& a, std::function<bool(const base::Context&)> fn) {
  a.networkBlockQuery_ = std::move(fn);
}

void AppTestPeer::setNetworkRescue(App& a, std::function<base::Error(const base::Context&)> fn) {
  a.networkRescue_ = std::move(fn);
}

void AppTestPeer::setRepairLauncher(App& a, std::function<base::Error(const base::Context&)> fn) {
  a.serviceRepairLauncher_ = std::move(fn);
}

// Taking a function and not a value lets a test change the timing between calls, or give none by
// returning nullopt. For one fixed timing there is the overload that takes a LadderTiming.
void AppTestPeer::setLadderTiming(App& a, std::function<std::optional<LadderTiming>()> fn) {
  a.ladderTimingOverride_ = std::move(fn);
}

// Leaves the SOCKS address as it was; setProbeSOCKS or the overload with four arguments sets that.
void AppTestPeer::setProbe(App& a, std::string caPEM, std::vector<std::string> targets) {
  a.probeCAPEM_ = std::move(caPEM);
  a.probeTargets_ = std::move(targets);
}

// Takes the port alone and puts the loopback host before it, so 1080 gives a string ending in
// ":1080".
void AppTestPeer::setProbeSOCKS(App& a, int port) {
  a.probeSOCKS_ = "127.0.0.1:" + std::to_string(port);
}

ActiveConnectionStore& AppTestPeer::connection(App& a) {
  return *a.connection_;
}

TunnelTruth& AppTestPeer::truth(App& a) {
  return *a.truth_;
}

NetworkWatch& AppTestPeer::network(App& a) {
  return *a.networkWatch_;
}

NodeObservations& AppTestPeer::observations(App& a) {
  return *a.observations_;
}

QualityReports& AppTestPeer::quality(App& a) {
  return *a.quality_;
}

// A separate field from the one setProbeSOCKS writes: setting one leaves the other unchanged, so a
// test that needs both has to make both calls.
void AppTestPeer::setQualitySOCKS(App& a, int port) {
  a.qualitySOCKS_ = "127.0.0.1:" + std::to_string(port);
}

ProbeJournal& AppTestPeer::probes(App& a) {
  return *a.probeJournal_;
}

FailureMemory& AppTestPeer::failures(App& a) {
  return *a.failureMemory_;
}

StallDetector& AppTestPeer::stallDetector(App& a) {
  return *a.stallDetector_;
}

auth::SessionCoordinator& AppTestPeer::session(App& a) {
  return *a.session_;
}

RecentServers& AppTestPeer::recent(App& a) {
  return *a.recent_;
}

ReportingHooks& AppTestPeer::reporting(App& a) {
  return *a.reporting_;
}

Funnels& AppTestPeer::funnels(App& a) {
  return *a.funnels_;
}

// Sets the certificate and targets through the shorter overload, then the proxy. Unlike
// setProbeSOCKS it stores the address as given, so the caller passes host and port together, and
// it overwrites what an earlier setProbeSOCKS stored.
void AppTestPeer::setProbe(App& a, std::string caPEM, std::vector<std::string> targets, std::string socks) {
  setProbe(a, std::move(caPEM), std::move(targets));
  a.probeSOCKS_ = std::move(socks);
}

void AppTestPeer::setProbeRoundGap(App& a, base::Duration gap) {
  a.probeRoundGap_ = gap;
}

// The lambda keeps its own copy of t, so every call returns the same timing and the caller's value
// may change or go away.
void AppTestPeer::setLadderTiming(App& a, LadderTiming t) {
  a.ladderTimingOverride_ = [t]() -> std::optional<LadderTiming> { return t; };
}

// Publishes straight to the server list, without the generation that storeServers passes along.
// The snapshot is const, so the test can go on reading its own pointer to it.
void AppTestPeer::setServers(App& a, std::shared_ptr<const ServerSnapshot> snap) {
  a.servers_->Publish(std::move(snap));
}

// Written through the same component that stallSince reads, so the two work as a pair.
void AppTestPeer::setStallSince(App& app, base::Time t) {
  app.keepConnected_->RestoreStall(t);
}

base::Time AppTestPeer::stallSince(App& app) {
  return app.keepConnected_->StallSince();
}

bool AppTestPeer::switching(App& app) {
  return app.keepConnected_->SwitchRunning();
}

// The phase is a wire name and must be one that ConnectPhase knows, because the conversion is
// dereferenced without a check. The edit changes Phase alone; AutoSelect and the other fields keep
// their values.
void AppTestPeer::setProgressPhase(App& app, const std::string& phase) {
  app.progress_->Set([&](ConnectProgress& p) { p.Phase = *base::FromWire<ConnectPhase>(phase); });
}

// Uses the same wire names as setProgressPhase, so a phase read here can be put back there.
std::string AppTestPeer::progressPhase(App& app) {
  return std::string(base::ToWire(app.progress_->Snapshot().Phase));
}

std::mutex& AppTestPeer::replayMu(App& app) {
  return DisconnectQueueTestPeer::replayMu(*app.disconnectQueue_);
}

Commerce& AppTestPeer::commerce(App& a) { return *a.commerce_; }

SupportLog& AppTestPeer::supportLog(App& a) { return *a.supportLog_; }

AppConfigView& AppTestPeer::configView(App& a) { return *a.configView_; }

base::Result<DesktopSettingsOutput> AppTestPeer::loadDesktopSettings(App& a) { return a.loadDesktopSettings(); }

base::Error AppTestPeer::openExternalURL(App& a, const std::string& url) { return a.openExternalURL(url); }

bool AppTestPeer::vpnNetworkContext(App& a) { return a.vpnNetworkContext(); }

void AppTestPeer::observeNetworkEvent(App& a, const api::NetworkEvent& e) { a.observeNetworkEvent(e); }

void AppTestPeer::observeDiagnosticRequest(App& a, const api::RequestObservation& o) { a.observeDiagnosticRequest(o); }

RoutingUpdates& AppTestPeer::routing(App& a) { return *a.routingUpdates_; }

ConnectionSelection& AppTestPeer::selection(App& a) { return *a.selection_; }

void AppTestPeer::cancelConnectionRuns(App& a) { a.cancelConnectionRuns(); }

// The last argument is fixed to nullptr, here and in storeServers, so tests choose just the
// context and whether to force.
base::Result<std::shared_ptr<const ServerSnapshot>> AppTestPeer::serverSnapshot(App& a, const base::Context& ctx, bool force) { return a.serverSnapshotForRefresh(ctx, force, nullptr); }

// The caller supplies the generation, so a test can offer a response under a number of its choice.
base::Result<std::shared_ptr<const ServerSnapshot>> AppTestPeer::storeServers(App& a, const apirecords::GroupedServersResponse& r, uint64_t gen) { return a.storeServerSnapshotForGeneration(r, gen, nullptr); }

ConnectRoad& AppTestPeer::road(App& a) { return *a.road_; }

AttemptEvidenceList& AppTestPeer::evidence(App& a) { return *a.attemptEvidence_; }

// Goes through the App's own accessor and not a member pointer, so whatever that accessor does
// happens here too. The same holds for ladder.
SandboxPreflight& AppTestPeer::sandbox(App& a) { return a.sandboxPreflight(); }

base::Error AppTestPeer::ensureBackgroundService(App& a, const base::Context& ctx) { return a.ensureBackgroundService(ctx); }

RemovedServiceEpisodes& AppTestPeer::removedService(App& a) { return *a.removedService_; }

// Returns nothing, so a test has to judge the stop by its effects, such as the requests the daemon
// received.
void AppTestPeer::policyStopTunnel(App& a, const base::Context& ctx, DisconnectReason r) { a.policyStopTunnel(ctx, r); }

base::Error AppTestPeer::networkFailure(App& a, const base::Error& err) { return a.networkFailure(err); }

void AppTestPeer::logNetworkFailure(App& a, const base::Error& err) { a.logNetworkFailure(err); }

TunnelStop& AppTestPeer::tunnelStop(App& a) { return *a.tunnelStop_; }

DisconnectQueue& AppTestPeer::disconnectQueue(App& a) { return *a.disconnectQueue_; }

void AppTestPeer::markGuestDisconnectsForReplacement(App& a) { a.markGuestDisconnectsForReplacement(); }

KillSwitch& AppTestPeer::killSwitch(App& a) { return *a.killSwitch_; }

bool AppTestPeer::connectInProgress(App& a) { return a.connectInProgress(); }

bool AppTestPeer::serviceStatusMatchesAttempt(App& a, const ipc::StatusResult& s) { return a.serviceStatusMatchesAttempt(s); }

void AppTestPeer::dropTunnelEraConnections(App& a) { a.dropTunnelEraConnections(); }

void AppTestPeer::handleStall(App& a) { a.handleStall(); }

// Edits the output form of the progress through the App's own method, whereas setProgressPhase
// edits the board's ConnectProgress directly.
void AppTestPeer::setProgress(App& a, const std::function<void(ConnectProgressOutput&)>& mutate) {
  a.setProgress(mutate);
}

std::vector<apirecords::GroupedServer> AppTestPeer::switchCandidates(App& a, const ServerSnapshot& snapshot,
                                                                     const apirecords::GroupedServer& server) {
  return a.switchCandidates(snapshot, server);
}

// The record set here is the one GetCurrentConnection describes.
void AppTestPeer::setActiveConnection(App& a, const ActiveConnection& record) {
  a.setActiveConnection(record);
}

// The result is optional, so a test must check it before reading the record.
std::optional<ActiveConnection> AppTestPeer::takeActiveConnection(App& a) {
  return a.takeActiveConnection();
}

void AppTestPeer::updateActiveConnection(App& a, const std::function<void(ActiveConnection&)>& edit) {
  a.updateActiveConnection(edit);
}

// The request is passed on by non-const reference, so the App may change the caller's object; a
// test that compares or reuses it should bear that in mind.
base::Result<ConnectReport> AppTestPeer::reportConnect(App& a, const base::Context& ctx,
                                                       apirecords::ConnectRequest& request, bool ownership) {
  return a.reportConnect(ctx, request, ownership);
}

void AppTestPeer::handleNodeError(App& a, const base::Context& ctx, const base::Error& err, const std::string& nodeID) {
  a.handleNodeError(ctx, err, nodeID);
}

// Calls a static method, so the answer depends on the error and not on an App's state.
bool AppTestPeer::isSandboxPermission(const base::Error& err) {
  return App::isSandboxPermission(err);
}

base::Error AppTestPeer::classifyTunnelStartFailure(App& a, const base::Context& ctx, const base::Error& err) {
  return a.classifyTunnelStartFailure(ctx, err);
}

void AppTestPeer::recordPreflightFailure(App& a, const std::string& stage, const base::Error& err) {
  a.recordPreflightFailure(stage, err);
}

// Runs on the calling thread and returns when the App's method does.
void AppTestPeer::watchLadder(App& a, const base::Context& ctx) {
  a.watchLadder(ctx);
}

RecoveryLadder& AppTestPeer::ladder(App& a) {
  return a.ladder();
}

std::optional<LadderStatusOutput> AppTestPeer::ladderStatusOutput(App& a) {
  return a.ladderStatusOutput();
}

}  // namespace tavro::desktop
