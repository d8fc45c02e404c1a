#include "desktop/recovery/recovery_status.h"

#include "desktop/recovery/keep_connected.h"

namespace tavro::desktop {

RecoveryStatus::RecoveryStatus(RecoveryStatusOptions opts) : opts_(std::move(opts)) {}

RecoveryStatusOutput RecoveryStatus::withoutService(const base::Context& ctx) {
  RecoveryStatusOutput out;
  out.userDisconnected = flag(opts_.userDisconnected);
  out.killSwitchBlocking = opts_.networkBlocking && opts_.networkBlocking(ctx);
  out.serviceUnavailable = true;
  if (auto denied = opts_.sandboxPermission ? opts_.sandboxPermission() : std::nullopt) out.sandboxPermission = *denied;
  out.otherVpnTakeover = flag(opts_.otherVPNNotice);
  return out;
}

void RecoveryStatus::closeIdleLadderRun(const ipc::StatusResult& status, bool connected) {
  const auto ladder = opts_.keepConnected->LadderStatus();
  if (!ladder || ladder->level == LadderLevel::kS3 || !connected || status.recovering || status.stall_confirmed) return;
  if (!flag(opts_.hasActiveConnection) || flag(opts_.connectInProgress)) return;
  opts_.keepConnected->CloseIdleLadderRun();
}

RecoveryStatusOutput RecoveryStatus::Read(const base::Context& ctx) {
  auto status = opts_.daemonStatus ? opts_.daemonStatus(ctx) : base::Fail(base::Error::New("no daemon"));
  if (!status) return withoutService(ctx);
  KeepConnected& keep = *opts_.keepConnected;
  RecoveryStatusOutput out;
  keep.Observe(false, std::nullopt, *status);
  const bool connected = status->status == ipc::Status::kConnected;
  if ((connected || status->recovering) && opts_.checkOtherVPN) opts_.checkOtherVPN(ctx);
  out.otherVpnTakeover = flag(opts_.otherVPNNotice);

  closeIdleLadderRun(*status, connected);
  const std::optional<RecoveryLadderView> ladder = keep.LadderStatus();
  const bool keepOn = keep.Enabled();
  out.blockedSwitchPrompt = keep.BlockedSwitchPromptVisible(opts_.blockedPromptDelay);
  out.userDisconnected = flag(opts_.userDisconnected);
  if (!connected || status->recovering || RecoveryOutcomeOf(*status) == RecoveryOutcome::kFailed) {
    out.killSwitchBlocking = opts_.networkBlocking && opts_.networkBlocking(ctx);
  }
  out.trafficExceeded = flag(opts_.trafficExceeded);
  const bool showLadder = ladder && !out.userDisconnected;
  const KeepConnected::Reading r = keep.Read(*status, showLadder, keepOn);
  out.recovering = r.recovering;
  out.failed = r.failed;
  out.switchedNodeId = r.switchedNodeId;
  out.stabilityHintVisible = r.stabilityHintVisible;
  if (showLadder) out.ladder = *ladder;
  return out;
}

}  // namespace tavro::desktop
