// The two checks in front of every connect: the sandbox preflight (a snap or
// flatpak sandbox that lacks what the tunnel needs refuses the connect early,
// naming the permission) and the other-VPN check (another VPN holding the
// default route refuses a connect and settles a running connection). The
// Linux detector never reports another VPN.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "desktop/report_rules.h"
#include "sandbox/sandbox.h"

namespace tavro::desktop {

// The error a connect fails with while another VPN holds the default route:
// kind "probe_failed", message "检测到其他 VPN 正在运行，请先断开后重试",
// retryable, otherVpn (a UserError payload).
extern const base::Error ErrOtherVPNConflict;

// The permission error to show when the daemon cannot be reached from inside
// a sandbox of the given kind ("snap": "network-control", "flatpak":
// "CAP_NET_ADMIN", with the detail "<kind> sandbox: background service
// unreachable"); none outside a sandbox.
std::optional<sandbox::PermissionError> SandboxServiceDenied(sandbox::SandboxKind kind);
// The same as an error (empty outside a sandbox).
base::Error SandboxServiceDeniedError(sandbox::SandboxKind kind);

// The error holds a sandbox permission error, or is an error for the
// interface of kind "sandbox_permission" (`appErrorKind` gives the kind of
// App's own error record, which keeps no chain; may be absent).
bool IsSandboxPermission(const base::Error& err,
                         const std::function<std::string(const base::Error&)>& appErrorKind = {});

// The platform's other-VPN detector: on Linux it never reports one.
bool DetectOtherVPN(const base::Context& ctx);

struct SandboxPreflightOptions {
  // The sandbox permission check and kind; sandbox::Preflight / Kind when absent.
  std::function<base::Error(const base::Context&)> preflight;
  std::function<sandbox::SandboxKind()> kind;
  // A support-log line (written only while diagnostic logs are on).
  std::function<void(const std::string&)> log;
  // Resets the connect progress to the idle record / sets the failed record.
  std::function<void()> progressIdle;
  std::function<void()> progressFailed;
  // Whether another VPN holds the default route; DetectOtherVPN when absent.
  std::function<bool(const base::Context&)> detectOtherVPN;
  base::Clock* clock = &base::SystemClock();  // never null
};

// The steps of settling a connection that another VPN took over, all of App.
struct TakeoverSettlement {
  std::function<bool()> hasActiveConnection;
  std::function<bool()> transitionRunning;
  std::function<void(const std::string& reason)> ladderEndIntent;
  std::function<void()> cancelConnectionRuns;
  // Whether the kill switch is on; an error when the settings cannot be read.
  std::function<base::Result<bool>()> killSwitchEnabled;
  std::function<base::Error(const base::Context&, const std::string& stopReason, DisconnectReason endReason)>
      stopTunnel;
  std::function<base::Error(const base::Context&)> releaseNetworkBlock;
};

class SandboxPreflight {
 public:
  explicit SandboxPreflight(SandboxPreflightOptions opts = {}, TakeoverSettlement settle = {});
  ~SandboxPreflight();
  SandboxPreflight(const SandboxPreflight&) = delete;
  SandboxPreflight& operator=(const SandboxPreflight&) = delete;

  // Nothing outside a sandbox or when nothing is missing. A missing
  // permission: the support line "sandbox preflight denied permission=<p>",
  // the progress back to idle, and the permission error (App's mapping makes
  // it kind "sandbox_permission", code "SANDBOX_PERMISSION_DENIED"). A check
  // that could not tell: the line "sandbox preflight inconclusive: <error>"
  // and nothing, so the connect goes on.
  base::Error Check(const base::Context& ctx);

  // SandboxServiceDenied for the running sandbox.
  std::optional<sandbox::PermissionError> ServiceDenied() const;
  sandbox::SandboxKind Kind() const;

  bool DetectOtherVPN(const base::Context& ctx) const;
  // The failed progress, the line "connect blocked: other_vpn_default_route"
  // and ErrOtherVPNConflict.
  base::Error OtherVPNConflict();

  // With an active connection and no tunnel transition running, when another
  // VPN is detected: starts the settlement unless one runs, and returns true.
  bool CheckOtherVPNTakeover(const base::Context& ctx);
  void SetOtherVPNTakeoverNotice(bool on);
  bool OtherVPNTakeoverNoticeVisible() const;
  // Waits for running settlements (shutdown).
  void WaitTakeovers();

 private:
  void settle(const base::Context& ctx);
  void log(const std::string& line) const;

  SandboxPreflightOptions opts_;
  TakeoverSettlement settle_;
  mutable std::mutex mu_;  // leaf: guards the two flags below
  bool takeoverRunning_ = false;
  bool takeoverNotice_ = false;
  base::TaskGroup takeovers_;
};

}  // namespace tavro::desktop
