/*
 * Decides whether a connect may go on inside a sandbox, and winds down a running connection once
 * another VPN is detected. Check turns the preflight's result into a refusal or a pass, while
 * CheckOtherVPNTakeover starts settle as a background task and returns without waiting for it. The
 * callbacks in the two option structs do the actual work, and mu_ guards only the running flag and
 * the notice.
 */
#include "desktop/sandbox_preflight.h"

#include <chrono>
#include <utility>

#include "desktop/connect_failure.h"

namespace tavro::desktop {

using base::Error;

namespace {

UserError otherVPNUserError() {
  UserError u;
  u.Kind = "probe_failed";
  u.Message = "检测到其他 VPN 正在运行，请先断开后重试";
  u.Retryable = true;
  u.OtherVPN = true;
  return u;
}

constexpr auto kSettlementLimit = std::chrono::seconds(30);

}  // namespace

const Error ErrOtherVPNConflict =
    MakeUserError(Error::New("检测到其他 VPN 正在运行，请先断开后重试"), otherVPNUserError());

std::optional<sandbox::PermissionError> SandboxServiceDenied(sandbox::SandboxKind kind) {
  std::string permission;
  switch (kind) {
    case sandbox::SandboxKind::kSnap:
      permission = "network-control";
      break;
    case sandbox::SandboxKind::kFlatpak:
      permission = "CAP_NET_ADMIN";
      break;
    case sandbox::SandboxKind::kNone:
      return std::nullopt;
  }
  return sandbox::PermissionError{permission,
                                  std::string(base::ToWire(kind)) + " sandbox: background service unreachable"};
}

Error SandboxServiceDeniedError(sandbox::SandboxKind kind) {
  auto denied = SandboxServiceDenied(kind);
  if (!denied) return {};
  return sandbox::NewPermissionError(denied->Permission, denied->Detail);
}

// The error itself is searched first, then its UserError payload, and appErrorKind is asked last.
// It is not called for an empty error.
bool IsSandboxPermission(const Error& err, const std::function<std::string(const Error&)>& appErrorKind) {
  if (!err) return false;
  if (base::As<sandbox::PermissionError>(err)) return true;
  if (const UserError* u = base::As<UserError>(err); u && u->Kind == "sandbox_permission") return true;
  return appErrorKind && appErrorKind(err) == "sandbox_permission";
}

bool DetectOtherVPN(const base::Context&) { return false; }

SandboxPreflight::SandboxPreflight(SandboxPreflightOptions opts, TakeoverSettlement settle)
    : opts_(std::move(opts)), settle_(std::move(settle)) {
  // The three defaults set here let later code call these functions without a test. The log and
  // progress callbacks stay optional and are tested at each use.
  if (!opts_.preflight) opts_.preflight = [](const base::Context& ctx) { return sandbox::Preflight(ctx); };
  if (!opts_.kind) opts_.kind = [] { return sandbox::Kind(); };
  // The desktop:: qualifier is needed because the plain name would find the member function of the
  // same name.
  if (!opts_.detectOtherVPN) opts_.detectOtherVPN = [](const base::Context& c) { return desktop::DetectOtherVPN(c); };
}

// The tasks use this object and its mutex, so the group is shut down before any member is
// destroyed.
SandboxPreflight::~SandboxPreflight() { takeovers_.Shutdown(); }

void SandboxPreflight::log(const std::string& line) const {
  if (opts_.log) opts_.log(line);
}

Error SandboxPreflight::Check(const base::Context& ctx) {
  Error err = opts_.preflight(ctx);
  if (!err) return {};
  // Only a sandbox permission error refuses the connect. Any other failure is logged and dropped
  // below.
  if (const sandbox::PermissionError* p = base::As<sandbox::PermissionError>(err)) {
    log("sandbox preflight denied permission=" + p->Permission);
    if (opts_.progressIdle) opts_.progressIdle();
    return err;
  }
  log("sandbox preflight inconclusive: " + err.Text());
  return {};
}

sandbox::SandboxKind SandboxPreflight::Kind() const { return opts_.kind(); }

std::optional<sandbox::PermissionError> SandboxPreflight::ServiceDenied() const { return SandboxServiceDenied(Kind()); }

bool SandboxPreflight::DetectOtherVPN(const base::Context& ctx) const {
  return opts_.detectOtherVPN(ctx);
}

// Makes no check of its own, so call it only after a conflict was detected.
Error SandboxPreflight::OtherVPNConflict() {
  if (opts_.progressFailed) opts_.progressFailed();
  log("connect blocked: other_vpn_default_route");
  return ErrOtherVPNConflict;
}

// True means another VPN was detected, not that this call started a settlement. A missing
// hasActiveConnection counts as no connection, a missing transitionRunning as no transition. The
// callbacks and the detector run before mu_ is taken.
bool SandboxPreflight::CheckOtherVPNTakeover(const base::Context& ctx) {
  if (!settle_.hasActiveConnection || !settle_.hasActiveConnection()) return false;
  if (settle_.transitionRunning && settle_.transitionRunning()) return false;
  if (!DetectOtherVPN(ctx)) return false;
  std::lock_guard lock(mu_);
  if (!takeoverRunning_) {
    // Set under mu_ before the task starts, so a second call cannot start another and the task's
    // own reset cannot come first. The task locks mu_ too, so Go must not run it on the calling
    // thread.
    takeoverRunning_ = true;
    bool started = takeovers_.Go([this](const base::Context& group) {
      settle(group);
      std::lock_guard l(mu_);
      takeoverRunning_ = false;
    });
    // A task that did not start cannot reset the flag, and leaving it set would block every later
    // settlement.
    if (!started) takeoverRunning_ = false;
  }
  return true;
}

void SandboxPreflight::settle(const base::Context& group) {
  // Asked again because the connection may have ended between the check and the start of this
  // task.
  if (!settle_.hasActiveConnection || !settle_.hasActiveConnection()) return;
  // One 30 second budget covers both the stop and the block release: a stop that takes 25 seconds
  // leaves 5 for the release.
  auto [ctx, cancel] = base::WithTimeout(group, kSettlementLimit, *opts_.clock);
  base::ScopedCancel release(cancel);
  log("session takeover: other_vpn_default_route");
  // The end reason is set and the connection runs are cancelled before the tunnel stops, so a run
  // still going does not work against the stop.
  if (settle_.ladderEndIntent) settle_.ladderEndIntent("system_revoked");
  if (settle_.cancelConnectionRuns) settle_.cancelConnectionRuns();
  SetOtherVPNTakeoverNotice(true);
  // Without the callback the kill switch counts as off.
  base::Result<bool> killSwitch = settle_.killSwitchEnabled ? settle_.killSwitchEnabled() : base::Result<bool>(false);
  if (settle_.stopTunnel) {
    if (Error e = settle_.stopTunnel(ctx, "other_vpn_takeover", DisconnectReason::kSystemRevoked)) {
      log("other vpn takeover stop_tunnel_error=" + e.Text());
    }
  }
  // The block stays only when the kill switch was read as on; off or a failed read releases it. A
  // failed stop is only logged, so this step still runs after one.
  if ((!killSwitch || !*killSwitch) && settle_.releaseNetworkBlock) {
    if (Error e = settle_.releaseNetworkBlock(ctx)) log("other vpn takeover release_block_error=" + e.Text());
  }
  if (opts_.progressIdle) opts_.progressIdle();
}

// A settlement turns the notice on and does not clear it, so it stays visible until a caller
// passes false.
void SandboxPreflight::SetOtherVPNTakeoverNotice(bool on) {
  std::lock_guard lock(mu_);
  takeoverNotice_ = on;
}

bool SandboxPreflight::OtherVPNTakeoverNoticeVisible() const {
  std::lock_guard lock(mu_);
  return takeoverNotice_;
}

void SandboxPreflight::WaitTakeovers() { takeovers_.Wait(); }

}  // namespace tavro::desktop
