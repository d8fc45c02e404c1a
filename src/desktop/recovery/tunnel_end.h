// The end of a tunnel that the user did not stop: a policy forbids it, the
// daemon gave up recovering it, the system tore it down, or the daemon went
// idle while a connection was still recorded. Every path takes the active
// connection record first, so whichever gets there first reports the end and
// the others find nothing to report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "apirecords/records_reports.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder_level.h"
#include "desktop/report_rules.h"
#include "desktop/stores/active_connection_records.h"
#include "ipc/records.h"

namespace tavro::desktop {

struct TunnelEndOptions {
  base::Clock* clock = &base::SystemClock();
  std::function<std::optional<ActiveConnection>()> activeConnection;
  std::function<std::optional<ActiveConnection>()> takeActiveConnection;
  // The reply belongs to the current tunnel attempt.
  std::function<bool(const ipc::StatusResult&)> statusMatchesAttempt;

  // The recovery ladder: its running run's level (none without a run), the
  // connect intent it holds, a new run (or the running one) and the
  // hand-over to its retry loop.
  std::function<std::optional<LadderLevel>()> ladderLevel;
  std::function<bool()> ladderIntentHeld;
  std::function<void(const std::string& reason)> ladderEndIntent;
  std::function<uint64_t(LadderTrigger trigger, LadderLevel level, const ActiveConnection& origin)> ladderBegin;
  std::function<void(uint64_t runID, uint64_t epoch, const ActiveConnection& origin)> ladderHandoffS3;

  std::function<void()> cancelConnectionRuns;
  std::function<uint64_t()> connectionEpoch;
  std::function<bool()> userDisconnected;
  // The settings do not load, or the kill switch is on in them.
  std::function<bool()> killSwitchOnOrUnknown;
  std::function<bool()> switchRunning;
  std::function<void()> setTrafficExceeded;
  // Records the end reason on the active connection unless one is recorded.
  std::function<void(const std::string& reason)> noteTunnelEndReason;
  std::function<void()> cancelKeepConnected;
  // Closes the stall episode (and resets the local stall detector).
  std::function<void()> resetStallEpisode;
  std::function<void()> resetStallDetector;
  // The other-VPN detector and its notice.
  std::function<bool(const base::Context&)> detectOtherVPN;
  std::function<void(bool)> setOtherVPNNotice;

  // Daemon "StopTunnel" with this reason and no attempt id.
  std::function<base::Result<ipc::StopTunnelResult>(const base::Context&, const std::string& reason)> stopTunnel;
  std::function<base::Error(const base::Context&)> releaseNetworkBlock;

  std::function<apirecords::DisconnectRequest(const ActiveConnection&, uint64_t sent, uint64_t received,
                                       const std::string& reason)>
      disconnectRequest;
  // Written to the queue and sent from a control task.
  std::function<void(const apirecords::DisconnectRequest&)> queueDisconnectAsync;
  // Sent through the queue now; the send's error.
  std::function<base::Error(const base::Context&, const apirecords::DisconnectRequest&)> reportDisconnectWithQueue;
  // Queued, then the queue replayed.
  std::function<void(const base::Context&, const apirecords::DisconnectRequest&)> settleConnection;

  // The journal's "disconnect" event.
  std::function<void(const ActiveConnection&, const std::string& trigger, const std::string& reason)> recordDisconnect;
  StabilityEventHook recordStability;
  StabilityEventHook trackStability;
  std::function<std::string()> networkType;
  std::function<void(const std::string&)> supportLog;
};

class TunnelEnd {
 public:
  static constexpr base::Duration kPolicyStopDeadline = std::chrono::seconds(9);
  static constexpr base::Duration kOrphanDeadline = std::chrono::seconds(15);
  static constexpr base::Duration kExhaustedDeadline = std::chrono::seconds(30);
  static constexpr base::Duration kTeardownDeadline = std::chrono::seconds(30);

  explicit TunnelEnd(TunnelEndOptions opts);

  // A stop that a policy demands (quota, session, configuration).
  void PolicyStop(const base::Context& ctx, DisconnectReason reason);
  // The daemon is idle while a connection is still recorded.
  void SettleOrphaned(const base::Context& ctx, const ipc::StatusResult& status);
  // The daemon's recovery generation ended "failed".
  void FinishExhausted(const ipc::StatusResult& status);
  // The system took the tunnel down.
  void FinishTeardown(const ipc::StatusResult& status);

  // A reply about another node or attempt than the active connection's.
  bool Stale(const ipc::StatusResult& status);

 private:
  base::Time now() const;

  TunnelEndOptions opts_;
};

}  // namespace tavro::desktop
