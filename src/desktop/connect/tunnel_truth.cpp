#include "desktop/connect/tunnel_truth.h"

#include <utility>

namespace tavro::desktop {

namespace {

struct TruthMapping {
  const char* sys;
  const char* app;
};

TruthMapping mapStatus(const ipc::StatusResult& s) {
  if (s.recovering) return {"present", "reasserting"};
  if (s.status == ipc::Status::kConnected) return {"present", "connected"};
  if (s.status == ipc::Status::kConnecting) return {"present", "connecting"};
  if (s.status == ipc::Status::kDisconnecting) return {"present", "disconnecting"};
  if (s.status == ipc::Status::kFailed && s.attempt && s.attempt->state != "stopped" && s.attempt->state != "failed") {
    return {"present", "reasserting"};
  }
  return {"absent", "disconnected"};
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
    removed = systemTunnel_ == "present" && std::string(m.sys) == "absent";
    systemTunnel_ = m.sys;
    appTunnel_ = m.app;
    observedAt_ = options_.clock->Steady();
  }
  if (!removed) return;
  if (options_.transitionRunning && options_.transitionRunning()) return;
  if (options_.tunnelRemoved) options_.tunnelRemoved();
}

bool TunnelTruth::freshLocked(const std::string& state) const {
  return observedAt_ && !state.empty() && options_.clock->Steady() - *observedAt_ <= kFresh;
}

std::string TunnelTruth::SystemState() {
  std::lock_guard lock(mu_);
  if (!freshLocked(systemTunnel_)) return "unknown";
  return systemTunnel_;
}

std::string TunnelTruth::AppState() {
  std::lock_guard lock(mu_);
  const bool held = options_.activeConnectionHeld && options_.activeConnectionHeld();
  if (!freshLocked(appTunnel_)) return held ? "connected" : "disconnected";
  if (!held && (appTunnel_ == "connected" || appTunnel_ == "reasserting")) return "disconnected";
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
