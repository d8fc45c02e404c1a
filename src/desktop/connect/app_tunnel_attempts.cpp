// The App's door to the tunnel attempts (connect/tunnel_attempts.h).
#include "desktop/app.h"
#include "desktop/connect/tunnel_attempts.h"

namespace tavro::desktop {

void App::setTunnelAttempt(const std::string& attemptID, uint64_t evidenceIndex) {
  tunnelAttempts_->Set(attemptID, evidenceIndex);
}

bool App::serviceCleanupSettled(const base::Context& ctx, base::Duration budget) {
  return tunnelAttempts_->CleanupSettled(ctx, budget);
}

base::Error App::ensureTunnelIdle(const base::Context& ctx) { return tunnelAttempts_->EnsureIdle(ctx); }

base::Result<TunnelStart> App::startTunnelAttempt(const base::Context& ctx, uint64_t evidenceIndex,
                                                  const ipc::StartTunnelParams& p) {
  return tunnelAttempts_->Start(ctx, evidenceIndex, p);
}

base::Result<ipc::StopTunnelResult> App::stopTunnelAttempt(const base::Context& ctx, const std::string& reason) {
  return tunnelAttempts_->Stop(ctx, reason);
}

TunnelTransition& App::tunnelTransition() { return tunnelAttempts_->Transition(); }

TunnelAttempts& App::tunnelAttempts() { return *tunnelAttempts_; }

}  // namespace tavro::desktop
