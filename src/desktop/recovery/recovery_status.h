// The recovery status the page polls: one daemon status reply, digested by
// keep-connected, and what the rest of the client adds to it (the network
// block, the exhausted quota, a sandbox refusal, another VPN's takeover, the
// blocked-switch prompt and the recovery ladder's level). It holds no state
// of its own; every member is read fresh on each call.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "desktop/records/recovery_records.h"
#include "ipc/records.h"

namespace tavro::desktop {

class KeepConnected;

struct RecoveryStatusOptions {
  // The keep-connected record the replies go through; never null.
  KeepConnected* keepConnected = nullptr;
  // How long a stall lasts before the blocked-switch prompt shows.
  base::Duration blockedPromptDelay = std::chrono::seconds(30);

  std::function<base::Result<ipc::StatusResult>(const base::Context&)> daemonStatus;
  std::function<bool()> userDisconnected;
  // The kill switch's network block is in place.
  std::function<bool(const base::Context&)> networkBlocking;
  std::function<bool()> trafficExceeded;
  // The permission the sandbox refused the daemon; none when it did not.
  std::function<std::optional<std::string>()> sandboxPermission;
  // Looks for another VPN that took the routes over (connected or recovering).
  std::function<void(const base::Context&)> checkOtherVPN;
  std::function<bool()> otherVPNNotice;
  std::function<bool()> hasActiveConnection;
  std::function<bool()> connectInProgress;
};

class RecoveryStatus {
 public:
  explicit RecoveryStatus(RecoveryStatusOptions opts);

  // The page's recovery status: without a daemon reply only the members the
  // client knows by itself, with serviceUnavailable set.
  RecoveryStatusOutput Read(const base::Context& ctx);

 private:
  RecoveryStatusOutput withoutService(const base::Context& ctx);
  // A ladder run below S3 left open while the tunnel is back ends here.
  void closeIdleLadderRun(const ipc::StatusResult& status, bool connected);
  bool flag(const std::function<bool()>& f) const { return f && f(); }

  RecoveryStatusOptions opts_;
};

}  // namespace tavro::desktop
