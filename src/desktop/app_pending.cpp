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


// ---- Diagnostics ----

// ---- Connect request and connection mode ----

// Replaced by: connect request (access verdict of the node).
base::Error App::authorizeNode(const base::Context&, const ServerSnapshot& snap, const api::GroupedServer& server) {
  const access::AccessVerdict v = access::EvaluateNodeAccess(snap.access, server);
  if (v.Allowed) return {};
  AppError e;
  e.Kind = "access_denied";
  e.Reason = v.Reason;
  e.UpgradePrompt = v.UpgradePrompt;
  return e.AsError();
}
// Replaced by: connect request (the whole connect road).
base::Result<ConnectResultOutput> App::connectRequestedNode(const base::Context&, const std::string&, bool) {
  AppError e;
  e.Kind = "not_implemented";
  e.Message = "connect is not available yet";
  return base::Fail(e.AsError());
}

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
