// App: the one backend object of the desktop process. It owns every client,
// store and manager of the client for the life of the process, answers the
// page (through the shell's bridge) and the tray, and maps every failure to
// an AppError.
//
// The class is split by concern: each section below names the file that
// implements it and holds that concern's operations and state. A concern adds
// its methods only inside its own section; its state lives in a component of
// its own folder (account/, settings/, stores/, servers/, commerce/,
// recovery/, engagement/, health/, ...) that App holds by pointer and names
// here only by a forward declaration, or, for a few small groups held only
// for a copy or one edit, a private struct of its section.
//
// Locks, in the only order in which they nest (a lock to the left is taken
// first; "leaf" locks take nothing else):
//   The connection runs' run lock (autoRunMu: the connect-run lock) before
//     their run mutex (autoMu); inside autoMu: their control mutex
//     (controlMu), the active-connection store's record lock (connectionMu),
//     the server list's snapshot lock (serversMu), the recovery ladder's
//     lock, the remote-configuration manager's lock and the progress
//     board's lock (progressMu). The connection runs' held-guard lock is a
//     leaf (see connect/connection_runs.h). The connection selection has no
//     lock of its own: its memory and "connection-mode.json" are read and
//     written under autoMu (see connect/connection_selection.h).
//   The disconnect queue's replay lock before its queue lock and before
//     the keep-connected record's lock (recoveryMu, keepConnected_), which
//     comes before the recovery ladder's lock; queueMu and recoveryMu are
//     never held together.
//   The tunnel truth's lock before connectionMu; its confirmation lock
//     is only ever tried, and held across the confirmation's daemon calls
//     by design (one at a time); the orphan stop holds the connect-run lock
//     across its daemon stop. The tunnel stop, the account exit and the
//     traffic quota hold no lock of their own. The active-connection store's persist lock comes
//     before connectionMu, never inside it.
//   The server list's fetch lock (listFetchMu), then the session
//     coordinator's lifecycle lock, then serversMu or the list state's lock,
//     never both. listFetchMu is held across the list view's fetches by
//     design (one load at a time).
//   The diagnostics session's lock before the journal store's mutex (a
//     leaf); the session coordinator's hooks take the diagnostics lock, so
//     the session state is read before it.
//   The reporting manager's flush lock before its state lock; the crash
//     reporter's lock before the manager's. Nobody holding connectionMu,
//     progressMu or the API client's lock calls the reporting manager.
//   connectionMu, progressMu, the tunnel attempt's lock, the attempt
//     evidence list's lock, the routing updates' lock (routingMu), the
//     kill-switch hand-off's lock, the account's session-end lock and the
//     progress board's last-state lock (connectionStateMu) are held only for
//     a copy or one edit, never across a daemon or service call; routingMu is
//     also held across the load and write of the routing preferences file
//     when the page saves them (see routing_updates.h). The recent servers' lock (recentMu) and the desktop settings'
//     file lock are leaves held for their files only. The account's
//     session-aware call holds no lock of its own across the call or the
//     session's repair.
//   The remote configuration view's refresh-time lock is a leaf, held only
//     for a copy; its refresh runs outside it.
//   The session coordinator's generation lock before the commerce
//     component's checkout mutex (see commerce/commerce.h).
//   The health components' locks (networkMu, observationMu) are leaves; the
//     observation queue's flush lock is the one held across the sends of a
//     flush by design (one flush at a time), and is only ever tried.
// No lock is held across a network call, a daemon call or a wait, except
// where named above.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/diagnostics.h"
#include "api/endpoints.h"
#include "auth/device_id.h"
#include "auth/login_manager.h"
#include "auth/session_coordinator.h"
#include "auth/session_store.h"
#include "auth/token_vault.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/time.h"
#include "desktop/app_error.h"
#include "desktop/connect_failure.h"
#include "desktop/connection_state.h"
#include "desktop/engagement/records.h"
#include "desktop/records.h"
#include "desktop/routing_state.h"
#include "desktop/connect_records.h"
#include "desktop/report_rules.h"
#include "desktop/records_account.h"
#include "desktop/records_config.h"
#include "desktop/records_servers.h"
#include "desktop/connect/run_records.h"
#include "desktop/diagnostics/diagnostics_records.h"
#include "desktop/commerce/checkout_state.h"
#include "desktop/commerce/plans.h"
#include "desktop/commerce/profile.h"
#include "desktop/records/dedicated_records.h"
#include "desktop/records/deep_link_records.h"
#include "desktop/records/launch_records.h"
#include "desktop/records/network_records.h"
#include "desktop/records/recovery_records.h"
#include "desktop/records/update_records.h"
#include "desktop/connect/auto_select_mode.h"
#include "desktop/records/connection_records.h"
#include "desktop/stores/disconnect_records.h"
#include "desktop/health/probe_records.h"
#include "netintel/network_intel_gate.h"
#include "desktop/servers/server_snapshot.h"
#include "desktop/records/traffic_records.h"
#include "desktop/records/tunnel_records.h"
#include "ipc/client.h"
#include "ipc/records.h"
#include "ipc/transport.h"
#include "logging/journal.h"
#include "networkstatus/network_status.h"
#include "reachability/prober.h"
#include "sandbox/sandbox.h"
#include "access/policy.h"

namespace tavro::appconfig {
class Manager;
struct FeatureFlags;
struct Snapshot;
}
namespace tavro::config {
class ConnectionPreparer;
}
namespace tavro::routing {
class RoutingManager;
class FilePreferencesStore;
}
namespace tavro::traffic {
class TrafficStateMerger;
}
namespace tavro::service::network {
class Adapter;
}

namespace tavro::desktop {

class Account;
class DesktopSettings;
class DisconnectQueue;
class RecentServers;
class ServerList;
class ActiveConnectionStore;
class Funnels;
class Devices;
class Messages;
class Codes;
class RoutingDesk;
class ProbeJournal;
class FailureMemory;
class StallDetector;
class TunnelTruth;
class TunnelAttempts;
class TunnelTransition;
class ConnectRoad;
struct ConnectRoadOptions;
struct TunnelProbeSetup;
class ConnectionRuns;
class ConnectionSelection;
class ProgressBoard;
class AutoSelectRun;
// The components App owns; each is built in app_construct.cpp and known
// here only by name, so a change to one rebuilds that concern alone.
class AccountExit;
class AutoSwitchEpisodes;
class Commerce;
class BlockedSwitch;
class DaemonInstaller;
class DedicatedNodes;
class DeepLinks;
class DiagnosticsSession;
class KeepConnected;
class KillSwitch;
class LaunchState;
class NetworkWatch;
class NodeObservations;
class ProbeFailureDiagnostics;
class QualityReports;
class RecoveryLadder;
class RecoveryStatus;
class RecoverySwitch;
class RemovedServiceEpisodes;
class RoutingUpdates;
class RunLock;
class ReportingHooks;
class SandboxPreflight;
class SupportLog;
class AppInfo;
class AppConfigView;
class StallWatch;
class TunnelEnd;
class TunnelStop;
class TrafficQuota;
class Updater;
template <class ProbeResult>
class AttemptEvidence;
template <class ProbeResult>
struct ConnectionAttemptRecord;
using AttemptEvidenceList = AttemptEvidence<json::Value>;
struct BlockedSwitchOptions;
struct CommerceOptions;
struct LadderTiming;
struct LaunchHooks;
struct OriginRefresh;
struct PaywallEventFields;
struct KeepConnectedOptions;
struct RecoveryLadderOptions;
struct RecoverySwitchOptions;
struct SharedFailure;
struct TunnelEndOptions;
struct TunnelStart;
}  // namespace tavro::desktop
namespace tavro::reporting {
class CrashReporter;
struct Preferences;
}  // namespace tavro::reporting
namespace tavro::desktop {
enum class KillSwitchMode;
enum class ObservationPhase;

// Starts an outside program (absolute path and argument vector, never a
// shell) without waiting for it; the error is the start failure.
using Opener = std::function<base::Error(const std::vector<std::string>& argv)>;

// What the constructor takes besides the daemon transport. Every member may
// stay empty: the program entry passes nothing, tests pass their peers.
struct AppOptions {
  // The device network source; null: the system source.
  std::shared_ptr<networkstatus::Source> networkSource;
  // The API client's HTTP transport; null: the client's own.
  std::shared_ptr<httptransport::Transport> apiTransport;
  // The token vault's codec; null: the platform codec for the data folder.
  std::shared_ptr<auth::TokenCodec> tokenCodec;
  // Clock of the journal, the session coordinator and every timed step.
  base::Clock* clock = &base::SystemClock();  // never null
  // Starts "xdg-open" and the like; null: a real start by absolute path.
  Opener opener;
  // The running executable (the daemon's logs lie beside it); empty: read
  // from /proc/self/exe.
  std::optional<std::string> executablePath;
  // Start the three network, ladder and clock watchers.
  bool startWatchers = true;
  // How long GetConnectionState waits for the daemon's status.
  base::Duration connectionStateTimeout = std::chrono::seconds(4);
  // How long Logout waits for a running connect to give up the run lock.
  base::Duration logoutRunLockWait = std::chrono::seconds(10);
  // The pause before the list view's second and third try.
  base::Duration serverListRetryPause = std::chrono::seconds(3);
  // The daemon's journal for diagnostic archives; none: the channel's.
  std::optional<std::string> daemonJournalPath;
  // The relays' transport; null: apiTransport, else the reporting manager's own.
  std::shared_ptr<httptransport::Transport> reportingTransport;
  // Analytics sampling draws (tests); empty: the cryptographic source.
  std::function<std::optional<double>()> reportingUniform;
  // The reporting manager's 10-second flush loop.
  bool reportingFlushLoop = true;
};

// Paths fixed at construction, all inside the data directory.
struct AppPaths {
  std::string dataDir;
  std::string sessionPath;          // "session.json"
  std::string routingPath;          // "routing-preferences.json"
  std::string settingsPath;         // "desktop-settings.json"
  std::string disconnectQueuePath;  // "pending-disconnects.json"
  std::string activeConnectionPath; // "active-connection.json"
  std::string appConfigPath;        // "app-config.json"
  std::string baseURLPath;          // "api-base-url.txt"
  std::string trafficPromptPath;    // "traffic-prompts.json"
  std::string logsDir;              // "logs"
  std::string deviceIDPath;         // "device_id"
  std::string updatesDir;           // "updates"
  std::string journalPath;          // "logs/diagnostics.jsonl"

  static AppPaths For(const std::string& dataDir);
};

class App;

// The constructor the program entry calls: builds the daemon client over the
// transport (null: the channel's daemon socket, see DaemonTransport), builds
// the App, then starts the network, ladder and clock watchers. Construction
// never fails; the exceptions are a test-channel build without an API
// address, for which the API client itself refuses, and an unreadable
// TAVRO_PROBE_CA_FILE on the dev and test channels (the program then stops).
base::Result<std::unique_ptr<App>> NewApp(std::shared_ptr<ipc::Transport> transport, AppOptions options = {});

// The daemon transport of this build: the socket named by TAVRO_DAEMON_SOCKET
// on the dev and test channels, else the system daemon's socket.
std::shared_ptr<ipc::Transport> DaemonTransport();

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ==== Construction and ownership (app_construct.cpp) =====================
 public:
  const AppPaths& paths() const { return paths_; }
  ipc::Client& daemon() { return *ipcClient_; }
  api::Client& apiClient() { return *apiClient_; }
  // The lower layers' components, for in-process tools (tavro-try).
  auth::SessionCoordinator& sessionCoordinator() { return *session_; }
  const api::ServerService& serverService() const { return serverService_; }
  const config::ConnectionPreparer& connectionPreparer() const { return *connectionPreparer_; }

 private:
  friend base::Result<std::unique_ptr<App>> NewApp(std::shared_ptr<ipc::Transport>, AppOptions);
  friend struct AppTestPeer;  // tests reach the state through this
  App();
  base::Error construct(std::shared_ptr<ipc::Client> daemon, AppOptions options);
  // The steps of construct, in order.
  base::Error constructOwnParts(std::shared_ptr<ipc::Client> daemon);
  // The connection runs (connect_run.cpp), before anything can start a run.
  void constructConnectionRuns();
  void constructControlContext();
  void constructStores();
  void constructDisconnectQueue();
  base::Error constructControlPlane();
  void constructRoutingAndSignIn();
  void constructSessionCoordinator();
  // The connect road's components (connect/app_connect_construct.cpp).
  void constructConnect();
  base::DeviceIDProvider deviceIDProvider() const;
  void startWatchers();

  AppOptions options_;
  base::Clock* clock_ = &base::SystemClock();  // never null: options_.clock once constructed
  AppPaths paths_;

  // Clients.
  std::shared_ptr<ipc::Client> ipcClient_;
  std::shared_ptr<api::Client> apiClient_;
  netintel::NetworkIntelligence networkIntel_;  // the gate apiClient_ owns
  api::ClientIdentity identity_;

  // Account.
  std::unique_ptr<auth::LoginManager> loginManager_;
  std::shared_ptr<base::GenerationSource> generation_ = std::make_shared<base::GenerationSource>();
  std::unique_ptr<auth::SessionCoordinator> session_;  // advances generation_
  std::unique_ptr<auth::SessionStore> sessionStore_;
  std::shared_ptr<auth::ProtectedTokenStore> tokenStore_;
  std::shared_ptr<auth::DeviceIDStore> deviceIDs_;

  // Remote configuration and traffic.
  std::shared_ptr<appconfig::Manager> appConfig_;
  std::unique_ptr<traffic::TrafficStateMerger> traffic_;

  // API services.
  api::ConfigService configService_;
  api::ServerService serverService_;
  api::ConnectionService connectionService_;
  api::TrafficService trafficService_;
  api::EngagementService engagementService_;
  api::PurchaseService purchaseService_;
  api::UserService userService_;
  api::DeviceService deviceService_;
  api::RoutingService routingService_;

  // Routing and preparation.
  std::shared_ptr<routing::FilePreferencesStore> preferencesStore_;
  std::unique_ptr<routing::RoutingManager> routingManager_;
  std::unique_ptr<config::ConnectionPreparer> connectionPreparer_;

  // Health components.
  std::shared_ptr<service::network::Adapter> proxyAdapter_;
  std::unique_ptr<FailureMemory> failureMemory_;
  std::unique_ptr<ProbeJournal> probeJournal_;
  std::unique_ptr<StallDetector> stallDetector_;

  // Outside operations.
  std::function<base::Error(const std::string& url)> openURL_;
  std::function<base::Error()> openDateTimeSettings_;

  // Daemon repair and host.
  bool hostNetwork_ = true;

  // Journal.
  std::unique_ptr<logging::DiagnosticStore> diagnosticsStore_;

  // Hooks that stay empty after construction; an empty hook means the
  // built-in behaviour of the concern that reads it.
  std::function<base::Error(const base::Context&, bool enabled, KillSwitchMode mode)> killSwitchApply_;
  std::function<bool(const base::Context&)> networkBlockQuery_;
  std::function<base::Error(const base::Context&)> networkRescue_;
  // Sees each read of the run state by a connect that found the run lock held.
  std::function<void()> runLockPolled_;
  // Replaces the plain TLS pre-probe of automatic selection.
  std::function<base::Error(const base::Context&, const std::string& host, int64_t port)> preprobe_;
  std::function<base::Error(const base::Context&)> serviceRepairLauncher_;
  // Shortened recovery-ladder timings (tests and benchmarks).
  std::function<std::optional<LadderTiming>()> ladderTimingOverride_;

  // Untracked background work (stopped only when the App is destroyed).
  base::TaskGroup background_;
  // The three long-lived watchers.
  base::TaskGroup watchers_;

  // ==== Journal hooks and shutdown (journal_hooks.cpp) ======================
 public:
  // The shell's shutdown hook; never offered to the page. Always no error.
  base::Error ServiceShutdown();
  // The one door to the journal; errors are dropped. Any thread.
  void recordDiagnostic(const logging::Record& record);

 private:
  // Every finished API request (on the thread that made it).
  void observeDiagnosticRequest(const api::RequestObservation& obs);

  // ==== Support log and debug-log files (support_log.*, journal_hooks.cpp) ==
 public:
  base::Result<std::string> ExportDebugLogs(const base::Context& ctx);
  base::Error RevealDebugLogs(const base::Context& ctx);
  base::Error ClearDebugLogs(const base::Context& ctx);

 private:
  void constructSupportLog();
  // Every concern's doors to the support log (see SupportLog::Write and
  // WriteDiagnostic); nothing before the log is built.
  void writeSupportLog(const std::string& message);
  void writeDiagnosticLog(const std::string& message);
  std::unique_ptr<SupportLog> supportLog_;  // built first by construct

  // ==== Small helpers (helpers.cpp) =========================================
 private:
  // The guarded opener of outside addresses (https only).
  base::Error openExternalURL(const std::string& url);
  // Starts a program by absolute path through the opener hook.
  base::Error startDetached(const std::vector<std::string>& argv);

  // ==== Desktop settings (settings/app_settings.cpp) ========================
 public:
  base::Result<DesktopSettingsOutput> GetDesktopSettings(const base::Context& ctx);
  base::Result<DesktopSettingsOutput> SaveDesktopSettings(const base::Context& ctx, DesktopSettingsOutput in);

 private:
  // The saved settings (see DesktopSettings::Load).
  base::Result<DesktopSettingsOutput> loadDesktopSettings() const;
  void constructDesktopSettings();
  // The save's hooks: the daemon's tunnel policy before the file is written,
  // keep-connected, the journal, the language and analytics after.
  base::Error applySettingsTunnelPolicy(const base::Context& ctx, const DesktopSettingsOutput& previous,
                                        const DesktopSettingsOutput& next);
  void followSavedSettings(const base::Context& ctx, const DesktopSettingsOutput& previous,
                           const DesktopSettingsOutput& next);
  std::unique_ptr<DesktopSettings> settings_;  // built first by construct

  // ==== App info, connection state and debug info (app_info.*,
  //      app_info_wiring.cpp) ===============================================
 public:
  AppInfoOutput GetAppInfo();
  base::Result<std::string> GetConnectionState(const base::Context& ctx);
  CurrentConnectionOutput GetCurrentConnection();
  base::Result<std::string> GetXrayVersion(const base::Context& ctx);
  DebugInfoOutput GetDebugInfo(const base::Context& ctx);
  // Internal: starts a tunnel from a ready engine document. Never bound for
  // the page, which must not hand the daemon a tunnel description.
  base::Result<std::string> StartTunnel(const base::Context& ctx, const StartTunnelInput& in);

 private:
  void constructAppInfo();
  // The daemon's state within connectionStateTimeout; the last known state
  // when the daemon is slow.
  base::Result<ConnectionStateValue> connectionState(const base::Context& ctx);
  std::unique_ptr<AppInfo> appInfo_;

  // ==== Launch context and connect on launch (launch.cpp) ===================
 public:
  // Records the run's autostart flag and start time, and refreshes an
  // existing launch-at-login entry. Once, at start-up.
  void InitializeLaunch(bool autostart);
  // True only the first time the window is shown by the tray or a second launch.
  bool MarkWindowShown();
  LaunchContextOutput GetLaunchContext();
  base::Result<LaunchConnectPlanOutput> PrepareLaunchConnect(const base::Context& ctx, LaunchConnectInput in);
  base::Result<json::Value> ConnectOnLaunch(const base::Context& ctx);

 private:
  LaunchHooks launchHooks();
  std::unique_ptr<LaunchState> launch_;  // built by construct, on the App's clock

  // ==== Network wiring of the API client (network_hooks.cpp) ================
 private:
  // An active connection, a present system tunnel or a network-paused node.
  bool vpnNetworkContext();
  // Suppressed "N2" conditions of known request triggers become journal events.
  void observeNetworkEvent(const api::NetworkEvent& event);
  void recordNetworkErrorEvent(const std::string& event, const std::string& code, const std::string& trigger,
                               const std::string& reason, const json::Value& evidence);
  // Host names of the API base addresses.
  std::vector<std::string> controlPlaneHosts() const;
  uint64_t currentGeneration() const;

  // ==== Session-aware calls and session hooks (session_hooks.cpp) ===========
 private:
  // The account's session-aware call (see Account::Authed).
  base::Error authed(const base::Context& ctx, const auth::EndpointClass& scope,
                     const std::function<base::Error(const base::Context&)>& call);
  // The session coordinator's hooks: what every concern forgets or
  // refreshes when the session changes.
  void clearSessionState(const base::Context& ctx, bool logout);
  void onSessionEstablished(const base::Context& ctx, const auth::Session& session);
  void onGuestIdentityChanged(const std::string& previousGuestID, const auth::Session& session);
  void refreshSessionData(const base::Context& ctx, uint64_t generation);
  void applyCapabilities(const appconfig::FeatureFlags& flags);
  // Ends the intent, stops the tunnel and releases the network block before
  // a session goes away.
  base::Error stopBeforeSessionReset(const base::Context& ctx);
  void setTrafficAccount(const std::string& accountID);
  void constructAccount();
  // A session restored at start-up: the pending checkout, reporting, recent
  // servers and traffic follow it.
  void onSessionRestored(const auth::Session& session);
  std::unique_ptr<Account> account_;  // built right after the session coordinator

  // ==== Account methods (account.cpp) =======================================
  // Sign-in operations delegate to the account (account/account.h).
 public:
  base::Result<SessionOutput> RestoreSession(const base::Context& ctx);
  base::Result<SessionOutput> EnsureSession(const base::Context& ctx);
  base::Result<SessionOutput> RegisterGuest(const base::Context& ctx);
  base::Result<SessionOutput> ContinueAsGuest(const base::Context& ctx);
  base::Result<SessionOutput> RetrySessionRepair(const base::Context& ctx);
  SessionStateOutput GetSessionState(const base::Context& ctx);
  bool TakeGuestIdentityNotice(const base::Context& ctx);
  base::Result<OTPCodeOutput> RequestLoginCode(const base::Context& ctx, const std::string& email);
  base::Result<OTPCodeOutput> ResendLoginCode(const base::Context& ctx, const std::string& email);
  base::Result<SessionOutput> VerifyLoginCode(const base::Context& ctx, const std::string& email,
                                              const std::string& code);
  // Fails with "logout_disconnect_failed" while the tunnel cannot be brought
  // down; the session then stays (account/account_exit.h).
  base::Result<SessionOutput> Logout(const base::Context& ctx);
  base::Result<SessionOutput> DeleteAccount(const base::Context& ctx);
  base::Error ChangePassword(const base::Context& ctx, const std::string& password);

 private:
  void constructAccountExit();
  // The log-out and the account's deletion.
  std::unique_ptr<AccountExit> accountExit_;

  // ==== Remote app-config view (app_config_view.*, app_config_wiring.cpp) ===
 public:
  base::Result<AppConfigOutput> GetAppConfig(const base::Context& ctx);
  // Never fails: a failed refresh answers the current snapshot with the error.
  AppConfigOutput RefreshAppConfig(const base::Context& ctx);
  // Never fails: what the page refreshes when the window comes forward.
  ForegroundOutput OnForeground(const base::Context& ctx);

 private:
  void constructAppConfigView();
  // The keep-connected switch for the daemon with the current flags.
  ipc::SetKeepConnectedParams keepConnectedParams(bool enabled);
  // "forced_update" or "maintenance" while the remote configuration blocks
  // connecting; no error otherwise.
  base::Error connectionBlockedByConfig();
  // What new flags change in the daemon, the recovery and the server list.
  void applyFlagSideEffects(const appconfig::FeatureFlags& flags);
  std::unique_ptr<AppConfigView> configView_;

  // ==== Deep links (deeplinks/) =============================================
 public:
  base::Result<DeepLinkOutput> HandleDeepLink(const base::Context& ctx, const std::string& link);
  std::vector<DeepLinkOutput> TakeDeepLinks(const base::Context& ctx);

 private:
  void constructDeepLinks();
  std::unique_ptr<DeepLinks> deepLinks_;

  // ==== Server list and caches (servers.cpp, servers/server_list.*) =========
 public:
  base::Result<ServerListOutput> GetGroupedServers(const base::Context& ctx);
  base::Result<ServerListOutput> LoadServers(const base::Context& ctx, bool force, bool retry);
  base::Result<ServerListOutput> LoadServersFrom(const base::Context& ctx, bool force, bool retry,
                                                 const std::string& trigger);
  base::Result<ServerListOutput> GetCachedServers(const base::Context& ctx);
  base::Result<QuickConnectOutput> QuickConnectTarget(const base::Context& ctx);
  base::Error SetSelectedNode(const base::Context& ctx, const std::string& nodeID);

 private:
  void constructServerList();
  // The one road to a fresh snapshot for every reader; refresh may be null.
  // On failure the older snapshot, if any, stays readable through
  // ServerList::Published.
  base::Result<std::shared_ptr<const ServerSnapshot>> serverSnapshotForRefresh(const base::Context& ctx, bool force,
                                                                               const CheckoutRefresh* refresh);
  base::Result<std::shared_ptr<const ServerSnapshot>> fetchServerSnapshot(const base::Context& ctx,
                                                                          uint64_t generation);
  base::Result<std::shared_ptr<const ServerSnapshot>> storeServerSnapshotForGeneration(
      const apirecords::GroupedServersResponse& response, uint64_t generation, const CheckoutRefresh* refresh);

  std::unique_ptr<ServerList> servers_;  // built by constructStores

  // ==== Recent servers (recent_servers.cpp, stores/recent_servers*) ========
 public:
  std::vector<RecentServerOutput> GetRecentServers(const base::Context& ctx);
  // The plain error of the file operation, not an AppError.
  base::Error ClearRecentServers(const base::Context& ctx);
  base::Result<ConnectResultOutput> ConnectRecentServer(const base::Context& ctx, const std::string& key);

 private:
  void constructRecentServers();
  // The product, channel and API addresses that the file names hash.
  std::string recentScopeKey() const;
  std::unique_ptr<RecentServers> recent_;  // built by constructStores

  // ==== Dedicated nodes (dedicated/) ========================================
 public:
  base::Result<DedicatedNodesOutput> GetDedicatedNodes(const base::Context& ctx);
  base::Result<DedicatedRegionsOutput> GetDedicatedRegions(const base::Context& ctx);
  base::Result<DedicatedNodeOutput> CreateDedicatedNode(const base::Context& ctx, const std::string& region,
                                                        const std::string& protocol, const std::string& key);
  base::Result<DedicatedNodeOutput> GetDedicatedNode(const base::Context& ctx, const std::string& id);
  base::Result<DedicatedNodeOutput> ReplaceDedicatedNodeIP(const base::Context& ctx, const std::string& id);
  base::Result<DedicatedNodeOutput> DeleteDedicatedNode(const base::Context& ctx, const std::string& id);

 private:
  void constructDedicated();
  std::unique_ptr<DedicatedNodes> dedicated_;

  // ==== Direct-download updater (updater/) ==================================
 public:
  // Never an updater error: a refused offer shows as the state "failed".
  base::Result<UpdateStatus> StartDirectUpdate(const base::Context& ctx);
  UpdateStatus GetDirectUpdateStatus(const base::Context& ctx);
  UpdateStatus CancelDirectUpdate(const base::Context& ctx);
  base::Result<UpdateStatus> InstallDirectUpdate(const base::Context& ctx);

 private:
  void constructUpdater();
  void recordDirectUpdate(const std::string& action, const base::Error& err, const UpdateStatus& status);
  std::unique_ptr<Updater> updater_;

  // ==== Connection runs, user intent and control tasks (connect_run.cpp) ====
 public:
  // Bound: stops the tunnel; when that fails, the elevated rescue.
  base::Error RecoverNetworkAccess(const base::Context& ctx);

 private:
  // Ends the user's intent to stay connected and cancels every run, with the
  // desktop recovery, the automatic switch and the network resume.
  void cancelConnectionRuns();
  base::Error recoverNetworkAccessWithElevation(const base::Context& ctx, const base::Error& earlier,
                                                const std::string& mode);
  // The epoch, the connect-run lock (autoRunMu), the user's intent, the
  // network block and the control tasks.
  std::unique_ptr<ConnectionRuns> runs_;  // built first by construct

  // ==== Tunnel attempts (connect/tunnel_attempts.h, app_tunnel_attempts.cpp) =
 public:
  // The start or stop under way, for the shell's status.
  TunnelTransition& tunnelTransition();

 private:
  std::unique_ptr<TunnelAttempts> tunnelAttempts_;

  // ==== Connect request and sequence (connect.cpp; the road's own steps in
  //      connect/connect_road.h) ============================================
 public:
  base::Result<ConnectProgressOutput> GetConnectProgress(const base::Context& ctx);
  base::Result<ConnectResultOutput> ConnectNode(const base::Context& ctx, const std::string& nodeID);
  base::Result<ConnectResultOutput> ReconnectNode(const base::Context& ctx, const std::string& nodeID);

  // Engine's local SOCKS5 entry.
  static constexpr const char* kLocalSOCKS5 = "127.0.0.1:10808";

 private:
  // The progress record's one writer (ProgressBoard::Set, under progressMu).
  void setProgress(const std::function<void(ConnectProgressOutput&)>& mutate);
  // The node and at most two more of its section.
  std::vector<apirecords::GroupedServer> switchCandidates(const ServerSnapshot& snapshot,
                                                          const apirecords::GroupedServer& server);
  // The run frame of every requested connect: preflight, lock, run, checks.
  base::Result<ConnectResultOutput> connectRequestedNode(const base::Context& ctx, const std::string& nodeID,
                                                         bool userStarted);
  // One connect run: the connection epoch, the connect-run lock and the
  // connection run, with body inside them (given the run's context and its
  // epoch). The run ends before the lock goes back.
  using ConnectRunBody = std::function<base::Result<ConnectResultOutput>(const base::Context& run, uint64_t epoch)>;
  base::Result<ConnectResultOutput> inConnectRun(const base::Context& ctx, bool userStarted,
                                                 const ConnectRunBody& body);
  // A person's connect with its recovery trace.
  base::Result<ConnectResultOutput> tracedConnect(const base::Context& run, uint64_t epoch, const std::string& nodeID);
  // The staged checks and the sequence, without the run frame.
  base::Result<ConnectResultOutput> connectNodeForRun(const base::Context& ctx, const std::string& nodeID);
  // No error, or an AppError "access_denied" / "traffic_exceeded".
  base::Error authorizeNode(const base::Context& ctx, const ServerSnapshot& snapshot, const apirecords::GroupedServer& server);
  access::AccessContext accessContextOf(const ServerSnapshot& snapshot);

  // The connect road (connect/connect_road.h) and its hooks
  // (connect/app_connect_construct.cpp).
  void constructConnectRoad();
  void roadRequestHooks(ConnectRoadOptions& o);
  void roadDaemonHooks(ConnectRoadOptions& o);
  void roadPreparationHooks(ConnectRoadOptions& o);
  void roadFailureHooks(ConnectRoadOptions& o);
  void roadServiceHooks(ConnectRoadOptions& o);
  void roadHealthHooks(ConnectRoadOptions& o);
  void roadOutcomeHooks(ConnectRoadOptions& o);
  // The network or this device's clock is at fault rather than the node: the
  // network gate's failure, or the probe's certificate-time failure.
  base::Error probeDeviceFault(const base::Context& ctx, const reachability::Result& probe);
  TunnelProbeSetup tunnelProbeSetup();
  std::unique_ptr<ConnectRoad> road_;

  // The connect progress the interface polls and the connection state last
  // answered (connect/progress_board.h); made by the constructor, never null.
  std::unique_ptr<ProgressBoard> progress_;
  // Tests only: the probe's certificate authority and targets in place of
  // the system store and the remote configuration's targets, and the SOCKS5
  // entry in place of kLocalSOCKS5 (a test daemon's own port), and a shorter
  // pause between the probe's rounds (zero: the prober's default).
  std::string probeCAPEM_;
  std::optional<std::vector<std::string>> probeTargets_;
  std::string probeSOCKS_;
  base::Duration probeRoundGap_{0};

  // ==== Active connection record (active_connection.cpp) ====================
 public:
  // The record of the connected tunnel, if any (the shell reads it too).
  std::optional<ActiveConnection> currentActiveConnection();

 private:
  // Stores a copy and persists it; a replaced connection (another
  // connection, request or node) gets one queued disconnect report.
  void setActiveConnection(const ActiveConnection& record);
  // Removes and returns the record; both files are deleted either way.
  std::optional<ActiveConnection> takeActiveConnection();
  // Runs edit on the record under connectionMu (edit must not call back into
  // this concern), then persists; nothing happens without a record.
  void updateActiveConnection(const std::function<void(ActiveConnection&)>& edit);
  // "connected" or "connecting" by GetConnectionState; false when unreadable.
  bool isTunnelActive(const base::Context& ctx);

  std::unique_ptr<ActiveConnectionStore> connection_;  // built by constructStores

  // ==== Stop and disconnect (stop.cpp, stop/tunnel_stop.*) ==================
 public:
  // Bound: cancels every run, stops the tunnel and releases the network block
  // at the same time (10 s). A release failure alone is a warning.
  base::Result<StopTunnelOutput> StopTunnel(const base::Context& ctx, const std::string& reason);
  // Bound: at start-up, reports a connection that did not survive the last
  // run and replays the queue; answers the connection state.
  base::Result<std::string> ReconcileConnection(const base::Context& ctx);

 private:
  void constructTunnelStop();
  // Ends the stall episode: the stall detector and the keep-connected record.
  void resetStallEpisode();
  // The inner stop, the disconnect reports and the start-up reconciliation.
  std::unique_ptr<TunnelStop> tunnelStop_;

  // ==== Pending disconnect reports (stores/app_disconnect_queue.cpp) ==========
 private:
  // The active connection's reports are a replaced guest's from now on.
  void markGuestDisconnectsForReplacement();
  void markGuestDisconnectEvent(const ActiveConnection& record, const std::string& eventID);
  std::unique_ptr<DisconnectQueue> disconnectQueue_;  // built by constructStores

  // ==== Connect report and node errors (connect_report.cpp) =================
 private:
  // POST "/client/connect" with up to five tries on transport failures and
  // the ownership re-try; may give the request a new "request_id".
  base::Result<ConnectReport> reportConnect(const base::Context& ctx, apirecords::ConnectRequest& request, bool ownership);
  void handleNodeError(const base::Context& ctx, const base::Error& err, const std::string& nodeID);

  // ==== Traffic state and statistics (traffic.cpp, traffic/traffic_quota.*) =
 public:
  base::Result<TrafficStateOutput> GetTrafficState(const base::Context& ctx);
  base::Result<TrafficStatsOutput> GetTrafficStats(const base::Context& ctx);

 private:
  void constructTrafficQuota();
  // A stall the counters showed: hands a daemon-confirmed stall of the same
  // connection and attempt to the recovery observer.
  void handleStall();
  // The quota's fetch, merge, enforcement and output, and the counters.
  std::unique_ptr<TrafficQuota> trafficQuota_;

  // ==== Tunnel truth and path confirmation (connect/tunnel_truth.*, connect/app_tunnel_truth.cpp)
 public:
  // Bound: finds and stops a tunnel the daemon runs without a connection
  // record of this client. Never an error.
  OrphanTunnelOutput CheckOrphanTunnel(const base::Context& ctx, const std::string& trigger);
  // Bound: checks a connected tunnel's path with the daemon's probe.
  TunnelConfirmOutput ConfirmTunnelPath(const base::Context& ctx, const std::string& source);
  // Bound: a network error the page showed or suppressed.
  void ReportNetworkError(const base::Context& ctx, const std::string& code, const std::string& trigger, bool shown,
                          const std::string& source);

 private:
  void constructTunnelTruth();
  bool connectInProgress();
  bool serviceStatusMatchesAttempt(const ipc::StatusResult& status);
  // A stall the daemon confirmed for the active connection's node and this
  // client's attempt: opens the stall episode and begins recovery.
  void noteServiceStall(const ipc::StatusResult& status);
  std::unique_ptr<TunnelTruth> truth_;

  // ==== Removed-tunnel settlement (tunnel_removed.cpp) ======================
 private:
  // Closes the tunnel era's control-plane connections and, when the tunnel
  // vanished on its own, settles the connection record.
  void dropTunnelEraConnections();
  void settleRemovedConnection(bool windows);
  // No recovery switch, no running transition and no user disconnect.
  bool canSettleServiceRemoval();
  // Takes the record when it is still the expected one (same connection,
  // request and start instant) and the claim test, if any, agrees.
  std::optional<ActiveConnection> takeActiveConnectionIf(const ActiveConnection& expected,
                                                         const std::function<bool(const ActiveConnection&)>& claim);
  static bool serviceLostAttempt(const ipc::StatusResult& status);
  // Queues a disconnect report and replays the queue; a failed replay leaves
  // the report queued and a support-log line.
  void settleConnection(const base::Context& ctx, const apirecords::DisconnectRequest& report);

  // ==== Connection mode and auto-select (connection_mode.cpp,
  //      connect/connection_selection.*) =====================================
 public:
  // Never fails.
  ConnectionModeOutput GetConnectionMode(const base::Context& ctx);
  // mode: "auto" or "manual" (anything else is a validation error).
  base::Error SetConnectionMode(const base::Context& ctx, const std::string& mode, const std::string& nodeID);
  // The user's answer to the auto-select prompt: the automatic run's result
  // when accepted, an empty record when declined.
  base::Result<json::Value> RespondAutoSelectPrompt(const base::Context& ctx, bool accept);

 private:
  void constructConnectionSelection();
  // One best-effort activity post to the service (3 s, detached).
  void autoActivity(const std::string& event, const std::string& trigger, const std::string& result,
                    const std::string& variant);
  // A recovery-ladder run is active.
  bool ladderRunActive();
  // Replaces the automatic run a prompt's acceptance starts (ConnectAuto
  // with "failure_prompt") when set.
  std::function<base::Result<json::Value>(const base::Context&, const std::string& trigger)> connectAuto_;
  std::unique_ptr<ConnectionSelection> selection_;  // built by constructStores

  // ==== Auto-select pool (auto_select.cpp, connect/auto_select_run.*,
  //      auto_select_plan.cpp) ===============================================
 public:
  // Bound: connects to the best node of the service's pool plan. Triggers
  // "list" (the connect button, tray and launch), "auto_reconnect" (the
  // interface's reconnect, on the active connection's pool) and
  // "failure_prompt" (the accepted auto-select prompt).
  base::Result<ConnectResultOutput> ConnectAuto(const base::Context& ctx, const std::string& trigger);

 private:
  void constructAutoSelectRun();
  // The run inside the connect report.
  base::Result<ConnectResultOutput> reportedAutoPool(const base::Context& ctx, AutoSelectTrigger trigger,
                                                     const std::string& pool);
  // The run with its connect-run lock and connection run; pool empty: the
  // plan's own.
  base::Result<ConnectResultOutput> connectAutoPool(const base::Context& ctx, AutoSelectTrigger trigger,
                                                    const std::string& pool);
  // The checks before a run, and the snapshot it runs on.
  base::Result<std::shared_ptr<const ServerSnapshot>> autoPoolPreflight(const base::Context& ctx,
                                                                        AutoSelectTrigger trigger);
  // A candidate connected: automatic switches, the failure count, the
  // active connection's pool and name.
  void autoCandidateConnected(const std::string& pool, const apirecords::AutoSelectCandidate& c, int64_t tried);
  // Hands a failed user-started run to the recovery ladder when it
  // qualifies (true: it does).
  bool ladderAfterAutoFailure(const base::Context& ctx, uint64_t epoch, const base::Error& err);
  // "forced_update" or "maintenance" while the remote configuration blocks
  // connecting; no error otherwise.
  base::Error connectBlockedByConfig();
  std::unique_ptr<AutoSelectRun> autoRun_;

  // ==== Routing state and live routing updates (routing_state.cpp) ==========
 public:
  base::Result<RoutingPreferencesOutput> GetRoutingPreferences(const base::Context& ctx);
  base::Result<RoutingPreferencesOutput> SaveRoutingPreferences(const base::Context& ctx,
                                                                const SaveRoutingPreferencesInput& in);

 private:
  void constructRoutingUpdates();
  // The page's routing choice, the live routing updates and the preferences
  // file's lock (routingMu).
  std::unique_ptr<RoutingUpdates> routingUpdates_;

  // ==== Kill-switch hand-off (kill_switch.*, app_kill_switch.cpp) ==========
 private:
  void constructKillSwitch();
  // The mode the connection state asks for and the last request handed over
  // (killSwitchSyncMu).
  std::unique_ptr<KillSwitch> killSwitch_;

  // ==== Sandbox preflight and other VPN (lifecycle_wiring.cpp) ==============
 private:
  // A permission error, or the interface's error of kind "sandbox_permission".
  static bool isSandboxPermission(const base::Error& err);

  // The sandbox's permission error when the daemon cannot be reached from
  // inside a snap or flatpak; none outside a sandbox.
  std::optional<sandbox::PermissionError> sandboxServiceDenied();
  SandboxPreflight& sandboxPreflight();
  // First step of every connect entry: a missing sandbox permission ends the
  // connect with the "sandbox_permission" error (progress back to idle); an
  // inconclusive check lets it go on.
  base::Error sandboxPreflight(const base::Context& ctx);
  // The failed progress, a support line and the other-VPN conflict error.
  base::Error otherVPNConflict();
  // Starts the settlement of another VPN's takeover; false on Linux.
  bool checkOtherVPNTakeover(const base::Context& ctx);
  void setOtherVPNTakeoverNotice(bool on);
  bool otherVPNTakeoverNoticeVisible();
  bool detectOtherVPN(const base::Context& ctx);
  std::once_flag sandboxOnce_;
  std::unique_ptr<SandboxPreflight> sandboxPreflight_;

  // ==== Attempt evidence (lifecycle_wiring.cpp) ==============================
 private:
  // Begins a record and makes it the current attempt's.
  void beginAttemptEvidence(const std::string& nodeID, ConnectMode mode);
  std::unique_ptr<AttemptEvidenceList> attemptEvidence_;  // its lock (attemptEvidenceMu) is a leaf

  // ==== Connect failure classification (lifecycle_wiring.cpp) ================
 private:
  base::Error classifyConnectFailure(const base::Context& ctx, const base::Error& err);
  base::Error classifyTunnelStartFailure(const base::Context& ctx, const base::Error& err);
  // Journals a connect that failed before its candidates were tried (the
  // "connect_preflight_failed" event); nothing for no error.
  void recordPreflightFailure(const std::string& stage, const base::Error& err);
  ConnectFailureContext connectFailureContext();
  json::Value preflightFields(const std::string& stage, const base::Error& err, const AppError& shown);

  // ==== Daemon installation and repair (lifecycle_wiring.cpp) ================
 public:
  // Bound: installs or repairs the daemon (elevation prompt) and waits for it.
  base::Error RepairBackgroundService(const base::Context& ctx);
  // The quit flow's detach: the tunnel stays, the client goes (3 s at most).
  void DetachServiceOwner();

 private:
  void prepareControlPlaneDNS(const base::Context& ctx);
  base::Error ensureBackgroundService(const base::Context& ctx);
  DaemonInstaller& daemonInstaller();
  std::once_flag installerOnce_;
  std::unique_ptr<DaemonInstaller> daemonInstaller_;

  // ==== Connection health and recovery (health/, recovery/) ==================
 public:
  // Device network status, clock watch and node reports (health/).
  NetworkStatusOutput GetNetworkStatus(const base::Context& ctx);
  bool ValidateNetworkRecovery(const base::Context& ctx);
  base::Error OpenNetworkLogin(const base::Context& ctx);
  // The plain error "date and time settings unavailable" on this platform.
  base::Error OpenDateTimeSettings(const base::Context& ctx);
  // Bound: wakes the retry loop of a run at level S3.
  base::Error RetryLadderNow(const base::Context& ctx);

  // Keep connected, recovery switch and stability (recovery/).
  base::Result<RecoveryStatusOutput> GetRecoveryStatus(const base::Context& ctx);
  base::Error MarkStabilityHintTapped(const base::Context& ctx);
  // Bound: the user's answer to the blocked-switch prompt.
  base::Result<ConnectResultOutput> SwitchBlockedLine(const base::Context& ctx);

 private:
  // The ladder itself, its watchdog (a watcher of the App's own, until ctx
  // ends) and its status.
  void watchLadder(const base::Context& ctx);
  RecoveryLadder& ladder() { return *ladder_; }
  // The ladder inside the recovery status; none without a run.
  std::optional<LadderStatusOutput> ladderStatusOutput();

  // What the rest of App asks of health and recovery (the components do the
  // work; these join them to App's own state).
  void observeRecoveryNow(bool synchronous, std::optional<base::Time> stallStart, const ipc::StatusResult& status);
  void cancelDesktopRecovery();
  bool sameTunnelRecoveryRequired();
  std::string currentNetworkType();
  void logNetworkFailure(const base::Error& err);
  // Logs the failure and gives it as the page's error.
  base::Error networkFailure(const base::Error& err);
  void cancelNetworkResume();
  void reportIndependentFailureAsync(ObservationPhase phase, const std::string& nodeID,
                                     const std::string& connectionID, const std::string& deviceID,
                                     const std::string& stage, const base::Time& occurredAt);
  void retryPendingObservations();
  void reportQualitySuccess(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                            const std::string& connectionID, const std::string& nodeID, const std::string& deviceID);
  void reportQualityFailure(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                            const std::string& connectionID, const std::string& nodeID, const std::string& deviceID,
                            const std::string& stage);
  SharedFailure sharedFailureAfterTeardown(const base::Context& ctx, const std::optional<apirecords::QualityProbe>& probe,
                                           const std::string& connectionID, const std::string& nodeID,
                                           uint64_t evidenceIndex, const std::string& deviceID, uint64_t generation);
  void captureProbeFailureDiagnostics(const base::Context& ctx, const reachability::Result& result);
  void policyStopTunnel(const base::Context& ctx, DisconnectReason reason);
  void ladderEndIntent(const std::string& reason);
  // Opens the stall episode at `at`; true only when none was open.
  bool markStallDetected(const ActiveConnection& record, const base::Time& at);
  // "S0" for a manual connection or with the kill switch on, else "S2".
  LadderLevel ladderLevelForStall(const ActiveConnection& record);
  // A stability event of the journal (category "recovery").
  void recordStability(const std::string& event, const ActiveConnection* record, const json::Value& fields);
  // An analytics event for a connection with a connection id ("conn_id").
  void trackStability(const std::string& event, const ActiveConnection* record, const json::Value& fields);
  bool stallTeardownApplies(const ActiveConnection& record);
  // Polls the daemon through a stall's window, then switches away when allowed.
  void watchStall(const base::Context& ctx, const base::Time& since, base::Duration window, base::Duration poll,
                  const std::optional<ipc::StatusResult>& first, const ActiveConnection& record);
  // One best-effort activity post, only while signed in (3 s).
  void recoveryActivity(const std::string& event, const std::string& trigger, const std::string& result,
                        const std::string& variant);
  // The free-user flag of recovery (from the published profile).
  void setRecoveryFreeUser(bool free);
  void settleOrphanedConnection(const base::Context& ctx, const ipc::StatusResult& status);
  // The error forbids further recovery.
  bool prohibitedRecoveryError(const base::Error& err);
  // Automatic node switches of a successful connect run.
  void recordAutomaticSwitches(int64_t count);
  void dropAutoSwitch();
  // The stalled origin's quota and configuration, refreshed.
  OriginRefresh refreshStalledOriginErr(const base::Context& ctx, const ActiveConnection& connection);
  // One fetch of the origin's configuration: true when its endpoint changed.
  bool refreshedOriginEndpoint(const base::Context& ctx, const ActiveConnection& connection);
  // A manual stall switch moved to another node.
  void finishManualStallSwitch(const base::Context& ctx, const std::string& nodeID);

  RecoveryLadderOptions ladderOptions();
  void ladderReportHooks(RecoveryLadderOptions& o);
  // A recovery event of the journal (category "recovery", level "info").
  std::function<void(const std::string& event, json::Value fields)> recoveryJournal();
  void ladderConnectionHooks(RecoveryLadderOptions& o);
  void ladderServiceHooks(RecoveryLadderOptions& o);
  void ladderServerHooks(RecoveryLadderOptions& o);
  void ladderOutcomeHooks(RecoveryLadderOptions& o);
  // The watchdog's conditions besides the intent: signed in, not
  // disconnected, nothing connected or connecting, the kill switch off and
  // the connect-run lock free.
  bool ladderUnguarded();

  std::unique_ptr<RecoveryLadder> ladder_;  // built first by construct
  std::unique_ptr<RemovedServiceEpisodes> removedService_;

 private:
  void constructRecovery();
  void constructKeepConnected();
  void keepConnectedHooks(KeepConnectedOptions& k);
  void constructRecoveryStatus();
  void constructStallWatch();
  void constructTunnelEnd();
  void tunnelEndLadderHooks(TunnelEndOptions& t);
  // The stability-event hooks the recovery components report through.
  StabilityEventHook stabilityRecorder();
  StabilityEventHook stabilityTracker();
  void constructRecoverySwitch();
  void constructAutoSwitch();
  void switchRunHooks(RecoverySwitchOptions& o);
  void switchDaemonHooks(RecoverySwitchOptions& o);
  void switchServerHooks(RecoverySwitchOptions& o);
  void switchDisconnectHooks(RecoverySwitchOptions& o);
  void switchReconnectHooks(RecoverySwitchOptions& o);
  void switchLadderHooks(RecoverySwitchOptions& o);
  void switchReportHooks(RecoverySwitchOptions& o);
  void constructBlockedSwitch();
  void blockedSwitchRunHooks(BlockedSwitchOptions& o);
  void blockedSwitchLadderHooks(BlockedSwitchOptions& o);
  std::string restoreOriginConnection(const base::Context& ctx, uint64_t epoch, const ActiveConnection& origin);
  void constructHealth();
  void constructNetworkWatch();

  std::shared_ptr<networkstatus::Source> networkSource_;
  std::unique_ptr<NetworkWatch> networkWatch_;
  std::unique_ptr<KeepConnected> keepConnected_;
  std::unique_ptr<RecoveryStatus> recoveryStatus_;
  std::unique_ptr<StallWatch> stallWatch_;
  std::unique_ptr<TunnelEnd> tunnelEnd_;
  std::unique_ptr<AutoSwitchEpisodes> autoSwitch_;
  std::unique_ptr<RecoverySwitch> recoverySwitch_;
  std::unique_ptr<BlockedSwitch> blockedSwitch_;
  std::unique_ptr<NodeObservations> observations_;
  std::unique_ptr<QualityReports> quality_;
  std::unique_ptr<ProbeFailureDiagnostics> probeDiagnostics_;
  // Tests only: the quality entry in place of kQualitySOCKS5.
  std::string qualitySOCKS_;

  // ==== Diagnostics session, upload and feedback (diagnostics/) ==============
 public:
  DiagnosticsStatusOutput GetDiagnosticsStatus(const base::Context& ctx);
  base::Result<DiagnosticsUploadOutput> UploadDiagnostics(const base::Context& ctx, const std::string& source,
                                                          const std::string& feedbackID, const std::string& requestID);
  base::Result<DiagnosticsStatusOutput> RespondDiagnosticsRequest(const base::Context& ctx,
                                                                  const std::string& requestID, bool accept);
  base::Result<FeedbackOutput> SubmitFeedback(const base::Context& ctx, const FeedbackInput& in);

 private:
  void applyDiagnosticsConfig(const appconfig::Snapshot& snap, std::optional<uint64_t> generation);
  void clearDiagnosticsSession();
  void constructDiagnostics();
  // The archive of the client's and the daemon's journals with the metadata.
  base::Result<std::string> buildDiagnosticArchive(const base::Context& ctx);
  api::DiagnosticsService diagnosticsService_;
  std::unique_ptr<DiagnosticsSession> diagnostics_;

  // ==== Reporting hooks (reporting.cpp) =====================================
 public:
  // Once, at start-up: the reporting manager and the crash reporter. On an
  // error the client runs without reporting.
  base::Error InitializeReporting();
  // The crash reporter for the entry's last-chance report; null without reporting.
  std::shared_ptr<reporting::CrashReporter> crashReporter() const;
  base::Result<reporting::Preferences> GetReportingPreferences(const base::Context& ctx);
  base::Error SetReportingPreferences(const base::Context& ctx, bool usageAnalytics, bool crashReports);
  base::Error AcknowledgeReportingConsent(const base::Context& ctx);
  void TrackFeatureUse(const base::Context& ctx, const std::string& key);

 private:
  std::unique_ptr<ReportingHooks> makeReportingHooks();
  // Every API request goes to the reporting hooks and to the journal.
  void observeReportingRequest(const base::Context& ctx, const api::RequestObservation& obs);
  // The other concerns' doors to the reporting hooks (see ReportingHooks):
  // one analytics event, when the analytics manager exists; a sign-in's
  // result; a connect attempt's context ("manual", "quick" or
  // "auto_select"; a context that has one keeps it), failure and success.
  void trackEvent(const std::string& event, const json::Value& properties);
  void reportingAuthResult(const std::string& event, const std::string& method, const base::Error& err);
  base::Context beginReportingConnect(const base::Context& ctx, const std::string& mode);
  void reportingConnectFailedContext(const base::Context& ctx, const base::Error& err);
  void reportingConnectSucceeded(const base::Context& ctx, const apirecords::GroupedServer& server);
  std::unique_ptr<ReportingHooks> reporting_;  // built by construct

  // ==== Commerce and engagement (commerce/app_commerce.cpp) ===============
 public:
  // The page's commerce methods.
  base::Result<UserProfileOutput> GetUserProfile(const base::Context& ctx);
  base::Result<UserProfileOutput> GetCachedUserProfile(const base::Context& ctx);
  base::Error AckWelcomeGift(const base::Context& ctx, const std::string& campaignID);
  base::Result<UserProfileOutput> RefreshEntitlements(const base::Context& ctx);
  base::Result<std::vector<SubscriptionPlanOutput>> GetSubscriptionPlans(const base::Context& ctx);
  base::Result<std::vector<SubscriptionPlanOutput>> RetrySubscriptionPlans(const base::Context& ctx);
  base::Result<StripeCheckoutOutput> StartDirectCheckout(const base::Context& ctx, const std::string& planID,
                                                         const std::string& variant);
  base::Result<CheckoutStatusOutput> GetCheckoutStatus(const base::Context& ctx);
  base::Result<CheckoutStatusOutput> AwaitCheckoutConfirmation(const base::Context& ctx);
  base::Result<CheckoutStatusOutput> AwaitCheckoutAttemptConfirmation(const base::Context& ctx, uint64_t attempt);
  base::Error DismissCheckout(const base::Context& ctx);
  base::Error DismissCheckoutAttempt(const base::Context& ctx, uint64_t attempt);
  base::Result<std::optional<CheckoutEntitlementsOutput>> CheckCheckoutEntitlements(const base::Context& ctx,
                                                                                   uint64_t attempt);
  base::Result<StripePortalOutput> OpenCustomerPortal(const base::Context& ctx);
  base::Result<CryptoCheckoutOutput> StartCryptoCheckout(const base::Context& ctx, const std::string& planID,
                                                         const std::string& variant);
  base::Result<CryptoCheckoutStatusOutput> RefreshCryptoCheckout(const base::Context& ctx);
  base::Error DismissCryptoCheckout(const base::Context& ctx);

 private:
  // The server list's and traffic's doors to the checkout refresh (see
  // Commerce): true while the refresh's checkout attempt (if any) is the
  // current one.
  bool checkoutRefreshCurrent(const CheckoutRefresh* refresh);
  // Runs fetch unless the refresh is no longer the current checkout attempt.
  base::Error readForRefresh(const base::Context& ctx, const CheckoutRefresh* refresh,
                             const std::function<base::Error(const base::Context&)>& fetch);
  // Runs update for the generation while the refresh is current.
  bool applyForRefresh(uint64_t generation, const CheckoutRefresh* refresh, const std::function<void()>& update);
  void constructCommerce();
  CommerceOptions commerceOptions();

  std::unique_ptr<Commerce> commerce_;

  // ==== Engagement: funnels, devices, messages, codes, routing templates
  //      and geo data (engagement/app_engagement.cpp) =====================
 public:
  base::Error ReportPaywallEvent(const base::Context& ctx, const std::string& event, const std::string& trigger,
                                 const std::string& planID);
  base::Error ReportPaywallDismissed(const base::Context& ctx, const std::string& trigger, const std::string& result);

  base::Result<DeviceListOutput> GetDevices(const base::Context& ctx);
  base::Result<DeviceOutput> RenameDevice(const base::Context& ctx, const std::string& id, const std::string& name);
  base::Error RemoveDevice(const base::Context& ctx, const std::string& id);

  base::Result<NotificationsOutput> GetNotifications(const base::Context& ctx, const std::string& cursor);
  base::Result<NotificationOutput> GetNotification(const base::Context& ctx, const std::string& id);
  base::Result<NotificationActionOutput> MarkNotificationRead(const base::Context& ctx, const std::string& id);
  base::Result<NotificationActionOutput> MarkAllNotificationsRead(const base::Context& ctx);
  base::Error DeleteNotification(const base::Context& ctx, const std::string& id);

  base::Result<RedeemCodeOutput> RedeemCode(const base::Context& ctx, const std::string& code);
  base::Result<ReferralStatusOutput> GetReferralStatus(const base::Context& ctx);
  base::Result<ReferralStatusOutput> BindReferralCode(const base::Context& ctx, const std::string& code);
  base::Result<ReferralStatusOutput> ClaimReferralMilestone(const base::Context& ctx, int64_t count);

  base::Result<std::vector<RoutingTemplateOutput>> GetRoutingTemplates(const base::Context& ctx);
  GeoAssetStatusOutput GetGeoAssetStatus(const base::Context& ctx);
  base::Result<GeoAssetStatusOutput> UpdateGeoAssets(const base::Context& ctx);

 private:
  friend void InitializeFirstConnectFunnel(App* app);
  friend void InitializePaywallFunnel(App* app);
  void constructEngagement();
  // The connect road's and the lifecycle's doors to the first-connect
  // funnel (see Funnels): the permission prompt and its result, and a
  // connect run's completion, called exactly once when the run ends.
  void funnelPermissionPrompt();
  void funnelPermissionResult(std::string_view result);
  std::function<void(const base::Context&, const base::Error&)> funnelConnectBegin();
  std::unique_ptr<Funnels> funnels_;
  std::unique_ptr<Devices> devices_;
  std::unique_ptr<Messages> messages_;
  std::unique_ptr<Codes> codes_;
  std::unique_ptr<RoutingDesk> routingDesk_;
};

// The process entry's start of the two funnels, once, after the shell is
// built; nothing without an App.
void InitializeFirstConnectFunnel(App* app);
void InitializePaywallFunnel(App* app);

}  // namespace tavro::desktop

