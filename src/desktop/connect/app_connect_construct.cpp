// The connect road's components, built with the hooks that join them to the
// rest of the App.
#include "desktop/app.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect/tunnel_truth.h"
#include "routing/manager.h"

namespace tavro::desktop {

void App::constructConnect() {
  tunnelAttempts_ = std::make_unique<TunnelAttempts>(TunnelAttemptsOptions{
      .clock = clock_,
      .daemon = ipcClient_,
      .updateEvidence = [this](uint64_t index,
                               const std::function<void(AttemptEvidenceList::Record&)>& edit) {
        updateConnectionAttempt(index, edit);
      },
      .observeSystemTunnel = [this](const ipc::StatusResult& s) { truth_->Observe(s); },
      .dropTunnelEraConnections = [this] { dropTunnelEraConnections(); },
      .routingEstablished =
          [this](const base::Context& ctx) {
            if (auto prefs = preferencesStore_->LoadRoutingPreferences(ctx)) {
              (void)routingOutput(ctx, "connection_established", *prefs);
            }
          },
      .settleOrphanedConnection = [this](const base::Context& ctx,
                                         const ipc::StatusResult& s) { settleOrphanedConnection(ctx, s); },
      .stopStale =
          [this](const base::Context& ctx) {
            const bool* autoSwitch = ctx.Value(autoSwitchKey);
            const DisconnectReason reason =
                autoSwitch && *autoSwitch ? DisconnectReason::kAutoSwitch : DisconnectReason::kUser;
            return tunnelStop_->Stop(ctx, StopTrigger::kSwitching, reason).err;
          },
      .diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); },
  });
  constructTunnelTruth();
}

}  // namespace tavro::desktop
