// The one way tests and benchmarks reach the App's private parts: set-up
// hooks (probe, ladder timings, server list, daemon repairs) and the
// components a check reads. No test framework here, so benchmarks use it too.
// The bodies live in app_test_peer.cpp, so a change to one component
// recompiles only the tests that include that component's header.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/app.h"

namespace tavro::desktop {

struct DisconnectQueueTestPeer {
  static std::mutex& replayMu(DisconnectQueue& queue);
};

struct AppTestPeer {
  static ConnectionRuns& runs(App& a);
  // Sees each read of the run state by a connect that found the run lock held.
  static void setRunLockPolled(App& a, std::function<void()> fn);
  static TunnelAttempts& attempt(App& a);
  static ProgressBoard& progress(App& a);
  static ServerList& servers(App& a);
  static ConnectRoad& road(App& a);
  static AttemptEvidenceList& evidence(App& a);
  static SandboxPreflight& sandbox(App& a);
  static base::Error ensureBackgroundService(App& a, const base::Context& ctx);
  static void setConnectAuto(App& a,
                             std::function<base::Result<json::Value>(const base::Context&, const std::string&)> fn);
  static void setKillSwitchApply(App& a, std::function<base::Error(const base::Context&, bool, KillSwitchMode)> fn);
  static void setNetworkBlockQuery(App& a, std::function<bool(const base::Context&)> fn);
  static void setNetworkRescue(App& a, std::function<base::Error(const base::Context&)> fn);
  static void setRepairLauncher(App& a, std::function<base::Error(const base::Context&)> fn);
  static void setLadderTiming(App& a, std::function<std::optional<LadderTiming>()> fn);
  // The probe's trusted authority and targets (loopback HTTPS in tests).
  static void setProbe(App& a, std::string caPEM, std::vector<std::string> targets);
  // The SOCKS5 entry that the probe dials (a test daemon's own port).
  static void setProbeSOCKS(App& a, int port);
  static ActiveConnectionStore& connection(App& a);
  static TunnelTruth& truth(App& a);
  static NetworkWatch& network(App& a);
  static NodeObservations& observations(App& a);
  static QualityReports& quality(App& a);
  static TunnelStop& tunnelStop(App& a);
  static DisconnectQueue& disconnectQueue(App& a);
  static void markGuestDisconnectsForReplacement(App& a);
  static KillSwitch& killSwitch(App& a);
  static bool connectInProgress(App& a);
  static bool serviceStatusMatchesAttempt(App& a, const ipc::StatusResult& s);
  static void dropTunnelEraConnections(App& a);
  static void handleStall(App& a);
  // The quality report's SOCKS5 entry (a test daemon's second port).
  static void setQualitySOCKS(App& a, int port);
  static ProbeJournal& probes(App& a);
  static FailureMemory& failures(App& a);
  static StallDetector& stallDetector(App& a);
  static auth::SessionCoordinator& session(App& a);
  static RecentServers& recent(App& a);
  static ReportingHooks& reporting(App& a);
  static Funnels& funnels(App& a);
  static Commerce& commerce(App& a);
  static SupportLog& supportLog(App& a);
  static AppConfigView& configView(App& a);
  static base::Result<DesktopSettingsOutput> loadDesktopSettings(App& a);
  static base::Error openExternalURL(App& a, const std::string& url);
  static bool vpnNetworkContext(App& a);
  static void observeNetworkEvent(App& a, const api::NetworkEvent& e);
  static void observeDiagnosticRequest(App& a, const api::RequestObservation& o);
  static RoutingUpdates& routing(App& a);
  static ConnectionSelection& selection(App& a);
  static void cancelConnectionRuns(App& a);
  static base::Result<std::shared_ptr<const ServerSnapshot>> serverSnapshot(App& a, const base::Context& ctx, bool force);
  static base::Result<std::shared_ptr<const ServerSnapshot>> storeServers(App& a, const apirecords::GroupedServersResponse& r, uint64_t gen);
  // The probe's trusted authority, targets and SOCKS5 entry ("host:port").
  static void setProbe(App& a, std::string caPEM, std::vector<std::string> targets, std::string socks);
  // The pause between the probe's rounds (the default when zero).
  static void setProbeRoundGap(App& a, base::Duration gap);
  static void setLadderTiming(App& a, LadderTiming t);
  static void setServers(App& a, std::shared_ptr<const ServerSnapshot> snap);
  static void setStallSince(App& app, base::Time t);
  static base::Time stallSince(App& app);
  static bool switching(App& app);
  static void setProgressPhase(App& app, const std::string& phase);
  static std::string progressPhase(App& app);
  static std::mutex& replayMu(App& app);
  static RemovedServiceEpisodes& removedService(App& a);
  static void policyStopTunnel(App& a, const base::Context& ctx, DisconnectReason r);
  static base::Error networkFailure(App& a, const base::Error& err);
  static void logNetworkFailure(App& a, const base::Error& err);
  // App's own steps that tests drive directly.
  static void setProgress(App& a, const std::function<void(ConnectProgressOutput&)>& mutate);
  static std::vector<apirecords::GroupedServer> switchCandidates(App& a, const ServerSnapshot& snapshot,
                                                                 const apirecords::GroupedServer& server);
  static void setActiveConnection(App& a, const ActiveConnection& record);
  static std::optional<ActiveConnection> takeActiveConnection(App& a);
  static void updateActiveConnection(App& a, const std::function<void(ActiveConnection&)>& edit);
  static base::Result<ConnectReport> reportConnect(App& a, const base::Context& ctx,
                                                   apirecords::ConnectRequest& request, bool ownership);
  static void handleNodeError(App& a, const base::Context& ctx, const base::Error& err, const std::string& nodeID);
  static bool isSandboxPermission(const base::Error& err);
  static base::Error classifyTunnelStartFailure(App& a, const base::Context& ctx, const base::Error& err);
  static void recordPreflightFailure(App& a, const std::string& stage, const base::Error& err);
  static void watchLadder(App& a, const base::Context& ctx);
  static RecoveryLadder& ladder(App& a);
  static std::optional<LadderStatusOutput> ladderStatusOutput(App& a);
};

}  // namespace tavro::desktop
