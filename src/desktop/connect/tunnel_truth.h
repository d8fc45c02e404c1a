// What the client knows of the daemon tunnel: the daemon's last word on the
// system tunnel and on the client's own tunnel (trusted for 15 seconds), the
// orphan check (a tunnel the daemon runs without a connection record of this
// client is found and stopped; its throttle and last clean-up result), and
// the path confirmation of a connected tunnel (one at a time).
//
// The truth's lock is held for a copy or one edit, never across a hook, a
// daemon call or a wait; the orphan stop holds the connect-run lock (taken
// without waiting through tryRunLock) for the length of the stop.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "base/wire_enum.h"
#include "ipc/records.h"
#include "desktop/records/connection_records.h"
#include "desktop/records/tunnel_records.h"
#include "desktop/report_rules.h"
#include "desktop/run_lock.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/stores/active_connection_records.h"
#include "logging/journal.h"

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

  // The daemon's status and its probe of the tunnel's path.
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> daemonStatus;
  std::function<base::Result<ipc::ProbeTunnelResult>(const base::Context&)> probeTunnel;
  // A connect or a tunnel start/stop is under way.
  std::function<bool()> connectInProgress;
  // The active connection's record (never called under the truth's lock).
  std::function<std::optional<ActiveConnection>()> activeConnection;
  // The orphan candidate file: the connection a crashed run left behind.
  std::function<std::optional<OrphanCandidate>()> loadOrphanCandidate;
  std::function<void(const OrphanCandidate&)> writeOrphanCandidate;
  std::function<void()> clearOrphanCandidate;
  // The connect-run lock without waiting, and the draining mark a waiter
  // clears when it takes the lock.
  std::function<std::optional<RunLockGuard>()> tryRunLock;
  std::function<void()> markRunDraining;
  // Names the daemon attempt the next stop is for.
  std::function<void(const std::string& attemptID)> setAttemptID;
  // The inner stop.
  std::function<StopTunnelOutcome(const base::Context&, StopTrigger trigger, DisconnectReason)> stopTunnel;
  // The signed-in user ("" when none).
  std::function<std::string()> sessionUserID;
  // Settles the report of a connection that ended (queued, then replayed),
  // and replays the queue alone.
  std::function<void(const base::Context&, const ActiveConnection&)> settleConnection;
  std::function<void(const base::Context&)> replayReports;
  // The network probe's cached answer is stale now.
  std::function<void()> invalidateNetworkProbe;
  // The path confirmation failed: a stall is suspected (the hook returns at once).
  std::function<void()> stallSuspected;
  std::function<void(const logging::Record&)> journal;
};

class TunnelTruth {
 public:
  static constexpr base::Duration kFresh = std::chrono::seconds(15);
  static constexpr base::Duration kOrphanThrottle = std::chrono::seconds(10);
  static constexpr int kOrphanStatusTries = 3;
  static constexpr base::Duration kOrphanStatusTimeout = std::chrono::seconds(6);
  static constexpr base::Duration kOrphanStatusPause = std::chrono::milliseconds(500);
  static constexpr base::Duration kConfirmTimeout = std::chrono::seconds(3);
  static constexpr base::Duration kProbeFresh = std::chrono::seconds(30);
  static constexpr base::Duration kOrphanSettleDeadline = std::chrono::seconds(15);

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

  // Finds and stops a tunnel the daemon runs without a connection record of
  // this client. Triggers "retry" and "cold_start" always run and are
  // journalled whatever they find. Never an error.
  OrphanTunnelOutput CheckOrphan(const base::Context& ctx, const std::string& trigger);
  // Up to 3 "GetStatus" calls of 6 s each, 500 ms apart.
  base::Result<ipc::StatusResult> DaemonStatus(const base::Context& ctx);
  // Checks a connected tunnel's path with the daemon's probe; a failed
  // probe suspects a stall.
  TunnelConfirmOutput ConfirmPath(const base::Context& ctx, const std::string& source);

 private:
  bool freshLocked() const;
  // The orphan found: stopped under the connect-run lock.
  OrphanTunnelOutput stopOrphan(const base::Context& ctx, const std::string& trigger, const ipc::StatusResult& status);
  // Reports the orphan's connection as ended (15 s).
  void settleOrphanCandidate(const base::Context& ctx, const std::optional<OrphanCandidate>& candidate,
                             const std::string& trigger);
  void recordTunnelEvent(const std::string& event, const std::string& source, const std::string& result);
  void journal(const logging::Record& rec);
  bool connectInProgress();
  std::optional<ActiveConnection> activeConnection();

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
