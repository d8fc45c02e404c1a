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
// ---- Diagnostics ----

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
