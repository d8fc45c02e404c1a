// Construction of App: the one place where the lower layers' objects are
// built and wired together, in a fixed order.
#include <cstdlib>

#include "api/base_url_store.h"
#include "appconfig/api_adapters.h"
#include "appconfig/manager.h"
#include "netintel/network_intel_gate.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/preparer.h"
#include "desktop/app.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/traffic/traffic_quota.h"
#include "desktop/account/account.h"
#include "desktop/app_config_view.h"
#include "desktop/app_info.h"
#include "desktop/support_log.h"
#include "desktop/settings/desktop_settings.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/auto_select_run.h"
#include "desktop/connect/connection_selection.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/servers/server_list.h"
#include "desktop/stores/active_connection_store.h"
#include "desktop/stores/recent_servers.h"
#include "desktop/data_dir.h"
#include "desktop/account/account_exit.h"
#include "desktop/kill_switch.h"
#include "desktop/routing_updates.h"
#include "desktop/engagement/account_desks.h"
#include "desktop/engagement/funnels.h"
#include "desktop/engagement/routing_desk.h"
#include "linuxpaths/linuxpaths.h"
#include "netintel/network_intel_gate.h"
#include "routing/manager.h"
#include "routing/routing.h"
#include "service/network/adapter.h"
#include "traffic/merger.h"
#include "version/version.h"
#include "desktop/commerce/commerce.h"
#include "desktop/daemon_install.h"
#include "desktop/dedicated/dedicated_nodes.h"
#include "desktop/deeplinks/deep_links.h"
#include "desktop/diagnostics/diagnostics_session.h"
#include "desktop/health/network_watch.h"
#include "desktop/health/node_observations.h"
#include "desktop/health/probe_diagnostics.h"
#include "desktop/health/quality_report.h"
#include "desktop/launch_context.h"
#include "desktop/recovery/auto_switch.h"
#include "desktop/recovery/blocked_switch.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "desktop/recovery/recovery_status.h"
#include "desktop/recovery/recovery_switch.h"
#include "desktop/recovery/removed_service.h"
#include "desktop/recovery/stall_episode.h"
#include "desktop/recovery/tunnel_end.h"
#include "desktop/reporting/reporting_hooks.h"
#include "desktop/sandbox_preflight.h"
#include "desktop/updater/updater.h"

namespace tavro::desktop {

AppPaths AppPaths::For(const std::string& dataDir) {
  AppPaths p;
  p.dataDir = dataDir;
  p.sessionPath = base::JoinPath(dataDir, "session.json");
  p.routingPath = base::JoinPath(dataDir, "routing-preferences.json");
  p.settingsPath = base::JoinPath(dataDir, "desktop-settings.json");
  p.disconnectQueuePath = base::JoinPath(dataDir, "pending-disconnects.json");
  p.activeConnectionPath = base::JoinPath(dataDir, "active-connection.json");
  p.appConfigPath = base::JoinPath(dataDir, "app-config.json");
  p.baseURLPath = base::JoinPath(dataDir, api::kBaseURLFileName);
  p.trafficPromptPath = base::JoinPath(dataDir, "traffic-prompts.json");
  p.logsDir = base::JoinPath(dataDir, "logs");
  p.deviceIDPath = base::JoinPath(dataDir, "device_id");
  p.updatesDir = base::JoinPath(dataDir, "updates");
  p.journalPath = base::JoinPath(p.logsDir, "diagnostics.jsonl");
  return p;
}

std::shared_ptr<ipc::Transport> DaemonTransport() {
  // A developer's or a test's own daemon socket; a released client only ever
  // talks to the system daemon.
  if (version::AppChannel() != "release") {
    if (const char* s = std::getenv("TAVRO_DAEMON_SOCKET")) {
      const std::string path(base::TrimSpace(s));
      if (!path.empty()) return std::make_shared<ipc::NamedPipeTransport>(path);
    }
  }
  return std::make_shared<ipc::NamedPipeTransport>();
}

base::Result<std::unique_ptr<App>> NewApp(std::shared_ptr<ipc::Transport> transport, AppOptions options) {
  if (!transport) transport = DaemonTransport();
  auto daemon = std::make_shared<ipc::Client>(std::move(transport), *options.clock);
  const bool watch = options.startWatchers;
  std::unique_ptr<App> app(new App());
  if (base::Error e = app->construct(std::move(daemon), std::move(options))) return base::Fail(e);
  if (watch) app->startWatchers();
  return app;
}

App::App() : progress_(std::make_unique<ProgressBoard>()) {}

App::~App() {
  // Work that may still touch the state below ends first.
  watchers_.Shutdown();
  // The ladder's retry loops drive the connect road: they end before it goes.
  if (ladder_) ladder_->Shutdown();
  if (runs_) runs_->ShutdownControlTasks();
  background_.Shutdown();
  // The health reports' own tasks reach the rest of the App.
  networkWatch_.reset();
  quality_.reset();
  observations_.reset();
}

void App::startWatchers() {
  watchers_.Go([this](const base::Context& ctx) {
    if (networkWatch_) networkWatch_->WatchNetwork(ctx);
  });
  watchers_.Go([this](const base::Context& ctx) { watchLadder(ctx); });
  watchers_.Go([this](const base::Context& ctx) {
    if (networkWatch_) networkWatch_->WatchClock(ctx);
  });
}

base::Error App::construct(std::shared_ptr<ipc::Client> daemon, AppOptions options) {
  options_ = std::move(options);
  clock_ = options_.clock;

  // 1-2. Data directory, identity and paths.
  auto dataDir = prepareDataDir(DataDirEnvironment::Process());
  if (!dataDir) return dataDir.error();
  paths_ = AppPaths::For(*dataDir);
  identity_ = api::DefaultClientIdentity();
  // The support log, which every later step may write.
  constructSupportLog();
  // The page's view of the remote configuration (read through hooks).
  constructAppConfigView();
  // The settings file, which every later step may read.
  constructDesktopSettings();
  constructConnectionRuns();

  attemptEvidence_ = std::make_unique<AttemptEvidenceList>();
  removedService_ = std::make_unique<RemovedServiceEpisodes>();
  constructRoutingUpdates();
  constructKillSwitch();
  constructTunnelStop();
  // The recovery ladder, before anything can store a connection.
  ladder_ = std::make_unique<RecoveryLadder>(ladderOptions());
  // 3. The record's own parts.
  if (base::Error err = constructOwnParts(std::move(daemon))) return err;
  // The connect road's components, over the daemon client.
  constructConnect();
  constructAutoSelectRun();
  reporting_ = makeReportingHooks();
  // 4. The control context, cancelled only at shutdown.
  constructControlContext();
  // 5. Commerce, with the checkout returns of an earlier run.
  constructCommerce();
  commerce_->loadCheckoutReturnScope();
  // 6. The updater is built with its own concern.
  // 7-11. Token vault, session store, device identifier, network source, journal.
  constructStores();
  // The network watch, node observations, quality reports and probe
  // diagnostics over the network source.
  constructHealth();
  // 12-13. The control-plane client and its services.
  if (base::Error err = constructControlPlane()) return err;
  // 14-15. Routing, preparation, sign-in, traffic prompts, remote configuration.
  constructRoutingAndSignIn();
  // 16. The session coordinator, and the account's session-aware calls over it.
  constructSessionCoordinator();
  constructAccount();
  constructTrafficQuota();
  constructAccountExit();

  // The diagnostics session, deep links, dedicated nodes and the updater.
  constructDiagnostics();
  constructDeepLinks();
  constructDedicated();
  constructUpdater();
  // The page's view of the App itself.
  constructAppInfo();

  // 17. Capabilities from the current feature flags.
  applyCapabilities(appConfig_->Current().Flags);

  // 18. The interface language of the saved settings.
  if (auto settings = loadDesktopSettings()) apiClient_->SetAcceptLanguage(api::AcceptLanguageFor(settings->Language));

  // 19. The connection an earlier run left behind.
  connection_->Restore();
  // The engagement components (the funnels start with the process entry);
  // the checkout's paywall events go to the paywall funnel.
  constructEngagement();
  commerce_->setPaywallRecorder([this](const std::string& event, const PaywallEventFields& f) {
    funnels_->RecordPaywallEvent(event, f.trigger, f.result, f.plan);
  });
  return {};
}

base::DeviceIDProvider App::deviceIDProvider() const {
  return [ids = deviceIDs_](const base::Context&) { return ids->DeviceID(); };
}

base::Error App::constructOwnParts(std::shared_ptr<ipc::Client> daemon) {
  ipcClient_ = std::move(daemon);
  proxyAdapter_ = std::make_shared<service::network::NoopAdapter>();
  openURL_ = [this](const std::string& url) { return openExternalURL(url); };
  openDateTimeSettings_ = [] { return base::Error::New("date and time settings unavailable"); };
  hostNetwork_ = true;
  failureMemory_ = std::make_unique<FailureMemory>();
  probeJournal_ = std::make_unique<ProbeJournal>();
  // A developer's or a test's own probe targets (named by the stand-in
  // service's configuration) are signed by their own authority: on the dev and
  // test channels the tunnel probe may trust that one in place of the system
  // store. A released client always verifies against the system store.
  if (version::AppChannel() != "release") {
    if (const char* f = std::getenv("TAVRO_PROBE_CA_FILE"); f && *f) {
      auto pem = base::ReadFile(f, 1u << 20);
      if (!pem) return pem.error();
      probeCAPEM_ = std::move(*pem);
    }
    // A test daemon's own SOCKS5 entry ("127.0.0.1:PORT") in place of the
    // engine's fixed one, so runs beside each other never share a port.
    if (const char* s = std::getenv("TAVRO_PROBE_SOCKS5"); s && *s) probeSOCKS_ = std::string(base::TrimSpace(s));
  }
  stallDetector_ = std::make_unique<StallDetector>();
  launch_ = std::make_unique<LaunchState>(launchHooks(), clock_);
  constructRecovery();
  return {};
}

void App::constructControlContext() { runs_->OpenControlTasks(); }

void App::constructStores() {
  // 7-9. Token vault, session store, device identifier.
  tokenStore_ = options_.tokenCodec
                    ? std::make_shared<auth::ProtectedTokenStore>(auth::ProtectedTokenStoreOptions{
                          .path = base::JoinPath(paths_.dataDir, "token.bin"),
                          .legacyPath = base::JoinPath(paths_.dataDir, "token.txt"),
                          .codec = options_.tokenCodec,
                      })
                    : auth::NewTokenStore(paths_.dataDir);
  sessionStore_ = std::make_unique<auth::SessionStore>(paths_.sessionPath, tokenStore_);
  {
    const std::string sessionPath = paths_.sessionPath;
    deviceIDs_ = std::make_shared<auth::DeviceIDStore>(auth::DeviceIDStoreOptions{
        .path = paths_.deviceIDPath, .hasLegacySession = [sessionPath] { return base::FileExists(sessionPath); }});
  }

  // 10. The network source.
  networkSource_ = options_.networkSource ? options_.networkSource
                                          : std::make_shared<networkstatus::systemSource>(*clock_);

  // 11. The diagnostics journal.
  diagnosticsStore_ =
      std::make_unique<logging::DiagnosticStore>(paths_.journalPath, logging::kDefaultDiagnosticMaxBytes, *clock_);
  // The queue of disconnect reports not delivered yet.
  constructDisconnectQueue();
  // The connection an earlier run may have left behind (read at step 19).
  connection_ = std::make_unique<ActiveConnectionStore>(ActiveConnectionStoreOptions{
      .path = paths_.activeConnectionPath,
      .userID = [this] { return session_ ? session_->Current().UserID : std::string(); },
  });
  // The server list and its disk copy.
  constructServerList();
  // The recent servers of each account.
  constructRecentServers();
  // The connection mode and its file.
  constructConnectionSelection();
}

base::Error App::constructControlPlane() {
  std::vector<api::Option> opts = {
      networkIntel_.Install(),
      api::WithDeviceIDProvider(deviceIDProvider()),
      api::WithContextRequestObserver(
          [this](const base::Context& ctx, const api::RequestObservation& obs) { observeReportingRequest(ctx, obs); }),
      api::WithDomainSwitchObserver(
          [this](int from, int to, const std::string& reason) {
            if (reporting_) reporting_->ObserveDomainSwitch(from, to, reason);
          }),
      api::WithNetworkStatus(networkSource_),
      api::WithVPNConnected([this] { return vpnNetworkContext(); }),
      api::WithNetworkEventObserver([this](const api::NetworkEvent& ev) { observeNetworkEvent(ev); }),
      api::WithTunnelTransition([this] { return tunnelAttempts_->Transition().busy(); }),
      api::WithNetworkProbeLogger([this](const std::string& line) { writeDiagnosticLog(line); }),
      api::WithTokenProvider([vault = tokenStore_](const base::Context& ctx) { return vault->LoadToken(ctx); }),
      api::WithBaseURLStore(api::NewFileBaseURLStore(paths_.dataDir)),
      api::WithGenerationProvider([g = generation_] { return g->Current(); }),
  };
  if (options_.apiTransport) opts.push_back(api::WithTransport(options_.apiTransport));
  auto client = api::NewClient(opts);
  if (!client) return client.error();
  apiClient_ = *client;

  // 13. The services.
  configService_ = api::NewConfigService(apiClient_, identity_);
  serverService_ = api::ServerService(apiClient_);
  connectionService_ = api::ConnectionService(apiClient_);
  trafficService_ = api::TrafficService(apiClient_);
  engagementService_ = api::EngagementService(apiClient_);
  purchaseService_ = api::PurchaseService(apiClient_);
  userService_ = api::UserService(apiClient_);
  deviceService_ = api::DeviceService(apiClient_);
  routingService_ = api::RoutingService(apiClient_);
  return {};
}

void App::constructRoutingAndSignIn() {
  preferencesStore_ = std::make_shared<routing::FilePreferencesStore>(routing::FilePreferencesStoreOptions{
      .path = paths_.routingPath, .supportLog = [this](const std::string& line) { writeSupportLog(line); }});
  routingManager_ = std::make_unique<routing::RoutingManager>(
      [svc = routingService_](const base::Context& ctx) { return svc.FetchTemplates(ctx); }, preferencesStore_,
      [this] { return controlPlaneHosts(); });
  auto servers = serverService_;
  config::ConnectionPreparerOptions preparer{
      .serverService = [servers](const base::Context& ctx,
                                 const std::string& id) { return servers.FetchConfig(ctx, id); },
      .routingManager = *routingManager_,
      .deviceIDProvider = deviceIDProvider(),
      .appVersion = identity_.AppVersion,
      .deviceNameProvider = config::defaultDeviceName,
  };
  loginManager_ = std::make_unique<auth::LoginManager>(auth::LoginManagerOptions{
      .authService = std::make_shared<auth::APIAuthService>(api::NewAuthService(apiClient_, identity_)),
      .sessionStore = *sessionStore_,
      .deviceIDProvider = deviceIDProvider(),
      .appVersion = identity_.AppVersion,
  });

  // 15. Traffic prompts and the remote configuration; only then the
  // preparer's routing switch, which reads the current snapshot on every call.
  traffic_ = std::make_unique<traffic::TrafficStateMerger>(paths_.trafficPromptPath);
  appConfig_ = appconfig::NewManager({.fetcher = std::make_shared<appconfig::ConfigServiceFetcher>(configService_),
                                      .merger = std::make_shared<appconfig::ClientDomainMerger>(apiClient_),
                                      .cachePath = paths_.appConfigPath,
                                      .product = identity_.Product,
                                      .platform = identity_.Platform,
                                      .currentVersion = identity_.AppVersion,
                                      .build = version::BuildNumber()});
  preparer.routingEnabled = [cfg = appConfig_] { return cfg->Current().Flags.RoutingEnabled; };
  connectionPreparer_ = std::make_unique<config::ConnectionPreparer>(std::move(preparer));
}

void App::constructSessionCoordinator() {
  auth::CoordinatorHooks hooks;
  hooks.onCleared = [this](const base::Context& ctx) { clearSessionState(ctx, false); };
  hooks.onLogoutCleared = [this](const base::Context& ctx) { clearSessionState(ctx, true); };
  hooks.onRebuilt = [this](const base::Context& ctx, const auth::Session& s) { onSessionEstablished(ctx, s); };
  hooks.onGuestIdentityChanged = [this](const std::string& prev, const auth::Session& s) {
    onGuestIdentityChanged(prev, s);
  };
  hooks.onGuestRebuilt = [this](const base::Context& ctx, uint64_t gen) { refreshSessionData(ctx, gen); };
  hooks.diagnose = [this](const std::string& line) { writeSupportLog(line); };
  session_ = std::make_unique<auth::SessionCoordinator>(auth::SessionCoordinatorOptions{
      .login = *loginManager_,
      .store = *sessionStore_,
      .hasToken = [vault = tokenStore_] { return vault->HasToken(); },
      .hooks = std::move(hooks),
      .clock = *clock_,
      .generation = generation_,
  });
}

void App::constructAccount() {
  account_ = std::make_unique<Account>(AccountOptions{
      .session = session_.get(),
      .hasToken = [vault = tokenStore_] { return vault->HasToken(); },
      .logNetworkFailure = [this](const base::Error& err) { logNetworkFailure(err); },
      .recordDiagnostic = [this](const logging::Record& r) { recordDiagnostic(r); },
      .policyStop = [this](const base::Context& ctx, DisconnectReason reason) { policyStopTunnel(ctx, reason); },
      .login = loginManager_.get(),
      .authResult = [this](const std::string& event, const std::string& method,
                           const base::Error& err) { reportingAuthResult(event, method, err); },
      .restored = [this](const auth::Session& s) { onSessionRestored(s); },
      .tunnelActive = [this](const base::Context& ctx) { return isTunnelActive(ctx); },
      .stopForAccountSwitch = [this](const base::Context& ctx) {
        return tunnelStop_->Stop(ctx, StopTrigger::kAccountSwitch, DisconnectReason::kUser).err;
      },
      .log = [this](const std::string& line) { writeDiagnosticLog(line); },
      .updatePassword = [this](const base::Context& ctx, const std::string& password) {
        return userService_.UpdatePassword(ctx, password);
      },
  });
}

}  // namespace tavro::desktop
