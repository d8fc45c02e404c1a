// The one way tests and benchmarks reach the App's private parts: set-up
// hooks (probe, ladder timings, server list, daemon repairs) and the
// components a check reads. No test framework here, so benchmarks use it too.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/wire_enum.h"
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/engagement/funnels.h"
#include "desktop/kill_switch.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/servers/server_list.h"
#include "desktop/stores/disconnect_queue.h"

namespace tavro::desktop {

struct DisconnectQueueTestPeer {
  static std::mutex& replayMu(DisconnectQueue& queue) { return queue.replayMu_; }
};

struct AppTestPeer {
  static ConnectionRuns& runs(App& a) { return *a.runs_; }
  // Sees each read of the run state by a connect that found the run lock held.
  static void setRunLockPolled(App& a, std::function<void()> fn) { a.runLockPolled_ = std::move(fn); }
  static TunnelAttempts& attempt(App& a) { return *a.tunnelAttempts_; }
  static ProgressBoard& progress(App& a) { return *a.progress_; }
  static ServerList& servers(App& a) { return *a.servers_; }
  static void setConnectAuto(App& a,
                             std::function<base::Result<json::Value>(const base::Context&, const std::string&)> fn) {
    a.connectAuto_ = std::move(fn);
  }
  static void setKillSwitchApply(App& a,
                                 std::function<base::Error(const base::Context&, bool, KillSwitchMode)> fn) {
    a.killSwitchApply_ = std::move(fn);
  }
  static void setNetworkBlockQuery(App& a, std::function<bool(const base::Context&)> fn) {
    a.networkBlockQuery_ = std::move(fn);
  }
  static void setNetworkRescue(App& a, std::function<base::Error(const base::Context&)> fn) {
    a.networkRescue_ = std::move(fn);
  }
  static void setRepairLauncher(App& a, std::function<base::Error(const base::Context&)> fn) {
    a.serviceRepairLauncher_ = std::move(fn);
  }
  static void setLadderTiming(App& a, std::function<std::optional<LadderTiming>()> fn) {
    a.ladderTimingOverride_ = std::move(fn);
  }
  // The probe's trusted authority and targets (loopback HTTPS in tests).
  static void setProbe(App& a, std::string caPEM, std::vector<std::string> targets) {
    a.probeCAPEM_ = std::move(caPEM);
    a.probeTargets_ = std::move(targets);
  }
  // The SOCKS5 entry that the probe dials (a test daemon's own port).
  static void setProbeSOCKS(App& a, int port) { a.probeSOCKS_ = "127.0.0.1:" + std::to_string(port); }
  static ActiveConnectionStore& connection(App& a) { return *a.connection_; }
  static TunnelTruth& truth(App& a) { return *a.truth_; }
  static TunnelStop& tunnelStop(App& a) { return *a.tunnelStop_; }
  static DisconnectQueue& disconnectQueue(App& a) { return *a.disconnectQueue_; }
  static void markGuestDisconnectsForReplacement(App& a) { a.markGuestDisconnectsForReplacement(); }
  static KillSwitch& killSwitch(App& a) { return *a.killSwitch_; }
  static bool connectInProgress(App& a) { return a.connectInProgress(); }
  static bool serviceStatusMatchesAttempt(App& a, const ipc::StatusResult& s) { return a.serviceStatusMatchesAttempt(s); }
  static void dropTunnelEraConnections(App& a) { a.dropTunnelEraConnections(); }
  static void handleStall(App& a) { a.handleStall(); }
  static NetworkWatch& network(App& a) { return *a.networkWatch_; }
  static NodeObservations& observations(App& a) { return *a.observations_; }
  static QualityReports& quality(App& a) { return *a.quality_; }
  // The quality report's SOCKS5 entry (a test daemon's second port).
  static void setQualitySOCKS(App& a, int port) { a.qualitySOCKS_ = "127.0.0.1:" + std::to_string(port); }
  static ProbeJournal& probes(App& a) { return *a.probeJournal_; }
  static FailureMemory& failures(App& a) { return *a.failureMemory_; }
  static StallDetector& stallDetector(App& a) { return *a.stallDetector_; }
  static auth::SessionCoordinator& session(App& a) { return *a.session_; }
  static RecentServers& recent(App& a) { return *a.recent_; }
  static ReportingHooks& reporting(App& a) { return *a.reporting_; }
  static Funnels& funnels(App& a) { return *a.funnels_; }
  // The probe's trusted authority, targets and SOCKS5 entry ("host:port").
  static void setProbe(App& a, std::string caPEM, std::vector<std::string> targets, std::string socks) {
    setProbe(a, std::move(caPEM), std::move(targets));
    a.probeSOCKS_ = std::move(socks);
  }
  // The pause between the probe's rounds (the default when zero).
  static void setProbeRoundGap(App& a, base::Duration gap) { a.probeRoundGap_ = gap; }
  static void setLadderTiming(App& a, LadderTiming t) {
    a.ladderTimingOverride_ = [t]() -> std::optional<LadderTiming> { return t; };
  }
  static void setServers(App& a, std::shared_ptr<const ServerSnapshot> snap) { a.servers_->Publish(std::move(snap)); }
  static void setStallSince(App& app, base::Time t) { app.keepConnected_->RestoreStall(t); }
  static base::Time stallSince(App& app) { return app.keepConnected_->StallSince(); }
  static bool switching(App& app) { return app.keepConnected_->SwitchRunning(); }
  static void setProgressPhase(App& app, const std::string& phase) {
    app.progress_->Set([&](ConnectProgress& p) { p.Phase = *base::FromWire<ConnectPhase>(phase); });
  }
  static std::string progressPhase(App& app) { return std::string(base::ToWire(app.progress_->Snapshot().Phase)); }
  static std::mutex& replayMu(App& app) { return DisconnectQueueTestPeer::replayMu(*app.disconnectQueue_); }
};

}  // namespace tavro::desktop
