// The stall watcher: once the daemon confirmed a stall on the active
// connection, the daemon has a while to recover the tunnel by itself; the
// watcher follows its replies meanwhile and, when the time is up and the
// stall may be torn down automatically, runs the stall-driven recovery
// switch until the daemon lets it claim one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/stores/active_connection_records.h"
#include "ipc/records.h"
#include "networkstatus/network_status.h"

namespace tavro::desktop {

// The time the daemon is given to recover a stall by itself; the blocked
// prompt waits as long.
inline constexpr base::Duration kStallSwitchDelay = std::chrono::seconds(30);
inline constexpr base::Duration kStallPollPause = std::chrono::seconds(1);
inline constexpr base::Duration kStallStatusLimit = std::chrono::seconds(5);

// The pause before the next try of a switch the daemon did not let the
// client claim: 200 ms for the first five tries, then 5 s, so a daemon that
// keeps refusing is not asked five times a second for the whole stall.
base::Duration UnclaimedSwitchRetryDelay(int triesSoFar);

struct StallWatchOptions {
  base::Clock* clock = &base::SystemClock();
  std::function<std::optional<ActiveConnection>()> activeConnection;
  std::function<bool(const base::Time& start)> episodeActive;
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> getStatus;
  // Digests a reply for the episode with this start.
  std::function<void(const base::Time& start, const ipc::StatusResult&)> observe;
  // The device network is known to be unavailable (never on Linux).
  std::function<bool()> networkUnavailable;
  // The stall may be torn down automatically (no user intent, kill switch off).
  std::function<bool(const ActiveConnection&)> teardownApplies;
  // The network source's current state; none without a source.
  std::function<std::optional<networkstatus::State>()> networkState;
  StabilityEventHook recordStability;
  // The stall-driven recovery switch with the last reply; true when claimed.
  std::function<bool(const std::optional<ipc::StatusResult>&)> stallSwitch;
};

class StallWatch {
 public:
  explicit StallWatch(StallWatchOptions opts);

  // Watches the episode with this start until it ends, the daemon recovers
  // the tunnel, or a switch was claimed.
  void Watch(const base::Context& ctx, const ActiveConnection& connection, const base::Time& start,
             base::Duration switchDelay, base::Duration pollPause, const std::optional<ipc::StatusResult>& first);

 private:
  bool watching(const ActiveConnection& connection, const base::Time& start);
  base::Time now() const;

  StallWatchOptions opts_;
};

}  // namespace tavro::desktop
