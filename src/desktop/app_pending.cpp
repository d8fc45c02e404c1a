// Least defaults of operations that cross concerns, until their concern
// lands. Each concern moves its operations from here into its own file.
#include <chrono>

#include "desktop/app.h"

namespace tavro::desktop {

// ---- Session-aware calls and session hooks ----

// Replaced by: session-aware calls (repair, guest check, policy stop, rerun).
base::Error App::authed(const base::Context& ctx, const auth::EndpointClass& scope,
                        const std::function<base::Error(const base::Context&)>& call) {
  if (auto s = ensureSession(ctx, scope); !s) return s.error();
  return call(ctx);
}
// Replaced by: session-aware calls.
base::Result<auth::Session> App::ensureSession(const base::Context& ctx, const auth::EndpointClass& scope) {
  if (scope == auth::kClassAuth) return session_->Current();
  return session_->EnsureSession(ctx);
}
// Replaced by: session hooks (clears account state on sign-out).
void App::clearSessionState(const base::Context&, bool) {}
// Replaced by: session hooks.
void App::onSessionEstablished(const base::Context&, const auth::Session&) {}
// Replaced by: session hooks.
void App::onGuestIdentityChanged(const std::string&, const auth::Session&) {}
// Replaced by: session hooks.
void App::refreshSessionData(const base::Context&, uint64_t) {}
// Replaced by: session hooks (capability list from the feature flags).
void App::applyCapabilities(const appconfig::FeatureFlags&) {}

// ---- Remote app-config view ----

// Replaced by: remote app-config view (wake refresh from the remote flags).
ipc::SetKeepConnectedParams App::keepConnectedParams(bool enabled) {
  ipc::SetKeepConnectedParams p;
  p.enabled = enabled;
  p.wake_refresh_enabled = false;
  return p;
}

// ---- Server list and recent servers ----

// Replaced by: server list (fetch, reuse, disk copy).
base::Result<std::shared_ptr<const ServerSnapshot>> App::serverSnapshotForRefresh(const base::Context&, bool,
                                                                                  const CheckoutRefresh*) {
  std::lock_guard lock(servers_.mu);
  return servers_.cache;
}
// Replaced by: server list (publishes an expired copy of the snapshot).
void App::expireServerCache() {
  std::lock_guard lock(servers_.mu);
  if (!servers_.cache) return;
  auto expired = std::make_shared<ServerSnapshot>(*servers_.cache);
  expired->fetchedAt = base::Time();
  servers_.cache = std::move(expired);
}
// Replaced by: recent servers.
void App::recordRecentServer(const base::Context&, uint64_t, const api::ServerInfo&) {}

// ---- Connection runs, user intent and control tasks ----

// Replaced by: connection runs.
uint64_t App::currentConnectionEpoch() {
  std::lock_guard lock(connectRun_.mu);
  return connectRun_.connectionEpoch;
}
// Replaced by: connection runs (epoch check, cancel registry).
base::Result<ConnectionRun> App::beginConnectionRun(const base::Context& ctx, bool, uint64_t) {
  auto [run, cancel] = base::WithCancel(ctx);
  return ConnectionRun{run, cancel};
}
// Replaced by: connection runs.
void App::cancelConnectionRuns() {
  std::lock_guard lock(connectRun_.mu);
  ++connectRun_.connectionEpoch;
}
// Replaced by: connection runs ("user-disconnected" file).
bool App::userDisconnected() {
  std::lock_guard lock(control_.mu);
  return control_.disconnected;
}
// Replaced by: connection runs.
void App::setUserDisconnected(bool disconnected) {
  std::lock_guard lock(control_.mu);
  control_.disconnected = disconnected;
}
// Replaced by: connection runs ("ApplyKillSwitch" release).
base::Error App::releaseNetworkBlock(const base::Context&) { return {}; }
// Replaced by: connection runs (names the task in the journal).
void App::runControlTask(std::function<void(const base::Context&)> task) {
  std::lock_guard lock(control_.mu);
  if (control_.closed || !control_.tasks) return;
  control_.tasks->Go([task = std::move(task)](const base::Context& parent) {
    auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(15));
    base::ScopedCancel done(cancel);
    task(ctx);
  });
}

// ---- Tunnel attempts ----

// Replaced by: tunnel attempts (waits for an idle daemon, settles orphans).
base::Error App::ensureTunnelIdle(const base::Context&) { return {}; }
// Replaced by: tunnel attempts (transition guard, evidence, attempt record).
base::Result<TunnelStart> App::startTunnelAttempt(const base::Context& ctx, uint64_t,
                                                  const ipc::StartTunnelParams& p) {
  tunnelTransition_.running.fetch_add(1);
  auto r = ipcClient_->StartTunnel(ctx, p);
  tunnelTransition_.running.fetch_sub(1);
  if (!r) return base::Fail(r.error());
  std::lock_guard lock(tunnelAttempt_.mu);
  tunnelAttempt_.attemptID = r->attempt_id;
  return TunnelStart{r->attempt_id, r->status};
}
// Replaced by: tunnel attempts.
base::Result<ipc::StopTunnelResult> App::stopTunnelAttempt(const base::Context& ctx, const std::string& reason) {
  ipc::StopTunnelParams p;
  p.reason = reason;
  {
    std::lock_guard lock(tunnelAttempt_.mu);
    p.attempt_id = tunnelAttempt_.attemptID;
  }
  tunnelTransition_.running.fetch_add(1);
  auto r = ipcClient_->StopTunnel(ctx, p);
  tunnelTransition_.running.fetch_sub(1);
  return r;
}
// Replaced by: tunnel attempts.
bool App::serviceCleanupSettled(const base::Context&, base::Duration) { return true; }

// ---- Tunnel truth ----

// Replaced by: tunnel truth (system tunnel observation with its time).
void App::observeSystemTunnel(const ipc::StatusResult&) {}
// Replaced by: tunnel truth (observations older than 15 s read as unknown).
std::string App::systemTunnelState() {
  std::lock_guard lock(truth_.mu);
  return truth_.systemTunnel.empty() ? "unknown" : truth_.systemTunnel;
}
// Replaced by: tunnel truth.
std::string App::appTunnelState() { return currentActiveConnection() ? "connected" : "disconnected"; }
// Replaced by: tunnel truth.
bool App::connectInProgress() { return false; }
// Replaced by: tunnel truth.
bool App::serviceStatusMatchesAttempt(const ipc::StatusResult& status) {
  std::lock_guard lock(tunnelAttempt_.mu);
  return tunnelAttempt_.attemptID.empty() || status.attempt_id == tunnelAttempt_.attemptID;
}

// ---- Kill switch, sandbox, evidence, daemon repair, diagnostics ----

// Replaced by: kill-switch hand-off (no mode known: nothing to reconcile).
std::optional<std::string> App::killSwitchModeForCurrentState(const base::Context&) { return std::nullopt; }
// Replaced by: kill-switch hand-off.
void App::reconcileKillSwitch(const base::Context&, const std::string&) {}
// Replaced by: kill-switch hand-off.
base::Error App::applyDesktopSettingsKillSwitch(const base::Context&, const std::string&,
                                                const DesktopSettingsOutput&) {
  return {};
}
// Replaced by: kill-switch hand-off.
base::Error App::syncKillSwitch(const base::Context& ctx, const std::string& mode) {
  auto s = loadDesktopSettings();
  if (!s) return s.error();
  return applyDesktopSettingsKillSwitch(ctx, mode, *s);
}
// Replaced by: sandbox preflight (snap and flatpak permission checks).
bool App::sandboxServiceDenied(const base::Error&) { return false; }
// Replaced by: attempt evidence.
void App::beginAttemptEvidence(const std::string&, const std::string&) {}
// Replaced by: daemon installation (resolves the API hosts ahead).
void App::prepareControlPlaneDNS(const base::Context&) {}
// Replaced by: diagnostics session (cancels a running upload, drops the request).
void App::clearDiagnosticsSession() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(diagnostics_.mu);
    cancel = std::move(diagnostics_.cancel);
    diagnostics_.cancel = nullptr;
    diagnostics_.verboseUntil = base::Time();
  }
  if (cancel) cancel();
}

}  // namespace tavro::desktop
