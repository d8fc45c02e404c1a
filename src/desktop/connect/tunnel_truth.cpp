#include "desktop/connect/tunnel_truth.h"

#include <utility>

#include "desktop/attempt_evidence.h"

namespace tavro::desktop {

namespace {

struct TruthMapping {
  SystemTunnel sys;
  AppTunnel app;
};

TruthMapping mapStatus(const ipc::StatusResult& s) {
  if (s.recovering) return {SystemTunnel::kPresent, AppTunnel::kReasserting};
  if (s.status == ipc::Status::kConnected) return {SystemTunnel::kPresent, AppTunnel::kConnected};
  if (s.status == ipc::Status::kConnecting) return {SystemTunnel::kPresent, AppTunnel::kConnecting};
  if (s.status == ipc::Status::kDisconnecting) return {SystemTunnel::kPresent, AppTunnel::kDisconnecting};
  if (s.status == ipc::Status::kFailed && s.attempt && !AttemptEnded(*s.attempt)) {
    return {SystemTunnel::kPresent, AppTunnel::kReasserting};
  }
  return {SystemTunnel::kAbsent, AppTunnel::kDisconnected};
}

}  // namespace

TunnelTruth::TunnelTruth(TunnelTruthOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &base::SystemClock();
}

void TunnelTruth::Observe(const ipc::StatusResult& status) {
  const TruthMapping m = mapStatus(status);
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    removed = systemTunnel_ == SystemTunnel::kPresent && m.sys == SystemTunnel::kAbsent;
    systemTunnel_ = m.sys;
    appTunnel_ = m.app;
    observedAt_ = options_.clock->Steady();
  }
  if (!removed) return;
  if (options_.transitionRunning && options_.transitionRunning()) return;
  if (options_.tunnelRemoved) options_.tunnelRemoved();
}

bool TunnelTruth::freshLocked() const {
  return observedAt_ && options_.clock->Steady() - *observedAt_ <= kFresh;
}

SystemTunnel TunnelTruth::SystemState() {
  std::lock_guard lock(mu_);
  if (!freshLocked()) return SystemTunnel::kUnknown;
  return systemTunnel_;
}

AppTunnel TunnelTruth::AppState() {
  std::lock_guard lock(mu_);
  const bool held = options_.activeConnectionHeld && options_.activeConnectionHeld();
  if (!freshLocked()) return held ? AppTunnel::kConnected : AppTunnel::kDisconnected;
  if (!held && (appTunnel_ == AppTunnel::kConnected || appTunnel_ == AppTunnel::kReasserting)) {
    return AppTunnel::kDisconnected;
  }
  return appTunnel_;
}

bool TunnelTruth::TakeOrphanCheck(bool explicitTrigger) {
  std::lock_guard lock(mu_);
  const base::SteadyTime now = options_.clock->Steady();
  if (!explicitTrigger && orphanCheck_ && now - *orphanCheck_ < kOrphanThrottle) return false;
  orphanCheck_ = now;
  return true;
}

bool TunnelTruth::OrphanCleanupFailed() {
  std::lock_guard lock(mu_);
  return orphanCleanupFailed_;
}

void TunnelTruth::SetOrphanCleanupFailed(bool failed) {
  std::lock_guard lock(mu_);
  orphanCleanupFailed_ = failed;
}

std::unique_lock<std::mutex> TunnelTruth::TryConfirm() { return std::unique_lock(confirmMu_, std::try_to_lock); }

}  // namespace tavro::desktop
