// Least defaults of operations that cross concerns, until their concern
// lands. Each concern moves its operations from here into its own file.
#include <chrono>

#include "desktop/app.h"

namespace tavro::desktop {

// ---- Remote app-config view ----

// Replaced by: remote app-config view (wake refresh from the remote flags).
ipc::SetKeepConnectedParams App::keepConnectedParams(bool enabled) {
  ipc::SetKeepConnectedParams p;
  p.enabled = enabled;
  p.wake_refresh_enabled = false;
  return p;
}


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

// ---- Connect request and connection mode ----

// Replaced by: connection mode ("connection-mode.json").
ConnectionModeOutput App::GetConnectionMode(const base::Context&) {
  std::lock_guard lock(connectRun_.mu);
  return ConnectionModeOutput{"manual", connectRun_.selectedManualNode};
}
// Replaced by: connection mode.
base::Error App::SetConnectionMode(const base::Context&, const std::string&, const std::string& nodeID) {
  std::lock_guard lock(connectRun_.mu);
  connectRun_.selectedManualNode = nodeID;
  return {};
}
// Replaced by: connection mode (the auto-select validity rule).
bool App::autoAvailable(const ServerSnapshot&) { return false; }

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
