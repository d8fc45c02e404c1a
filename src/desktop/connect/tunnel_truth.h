// What the client knows of the daemon tunnel: the daemon's last word on the
// system tunnel and on the client's own tunnel (trusted for 15 seconds), the
// orphan check's throttle and its last clean-up result, and the one-at-a-time
// guard of the path confirmation.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "base/wire_enum.h"
#include "ipc/records.h"
#include "desktop/records/tunnel_records.h"

namespace tavro::desktop {

struct TunnelTruthOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The client holds an active connection record. Called under the truth's
  // lock, which is taken before the connection record's (connectionMu).
  std::function<bool()> activeConnectionHeld;
  // A tunnel start or stop is running.
  std::function<bool()> transitionRunning;
  // The system tunnel went from present to absent outside a transition.
  std::function<void()> tunnelRemoved;
};

class TunnelTruth {
 public:
  static constexpr base::Duration kFresh = std::chrono::seconds(15);
  static constexpr base::Duration kOrphanThrottle = std::chrono::seconds(10);

  explicit TunnelTruth(TunnelTruthOptions options);
  TunnelTruth(const TunnelTruth&) = delete;
  TunnelTruth& operator=(const TunnelTruth&) = delete;

  // Takes the daemon's status as the truth of now; a tunnel that vanished
  // outside a transition calls the removal hook (without the lock).
  void Observe(const ipc::StatusResult& status);
  // Present or absent, or kUnknown when nothing fresh was observed.
  SystemTunnel SystemState();
  // Without a fresh observation, from the connection record.
  AppTunnel AppState();
  // The orphan check's throttle: true when the check may run now (an
  // explicit trigger always may), and the check's time is then taken.
  bool TakeOrphanCheck(bool explicitTrigger);
  bool OrphanCleanupFailed();
  void SetOrphanCleanupFailed(bool failed);
  // The path confirmation's guard, only ever tried: owns the lock when no
  // other confirmation runs.
  std::unique_lock<std::mutex> TryConfirm();

 private:
  bool freshLocked() const;

  TunnelTruthOptions options_;
  std::mutex mu_;         // truth.mu: taken before connectionMu
  std::mutex confirmMu_;  // only ever tried
  SystemTunnel systemTunnel_ = SystemTunnel::kUnknown;
  AppTunnel appTunnel_ = AppTunnel::kDisconnected;
  std::optional<base::SteadyTime> observedAt_;  // unset until the first observation
  std::optional<base::SteadyTime> orphanCheck_;  // the last check that passed the throttle
  bool orphanCleanupFailed_ = false;
};

}  // namespace tavro::desktop
