/*
 * Turns a tunnel end the user did not ask for into a journal entry and a disconnect report. Taking
 * the active connection record is the claim: a path that finds none reports nothing.
 * FinishExhausted and FinishTeardown check Stale before the take, because that check reads the
 * same record. PolicyStop is the one path that stops the tunnel itself, and FinishExhausted the
 * one that may pass the connection on to the recovery ladder.
 */
#include "desktop/recovery/tunnel_end.h"

#include "desktop/report_rules.h"

namespace tavro::desktop {

TunnelEnd::TunnelEnd(TunnelEndOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

base::Time TunnelEnd::now() const { return base::Time::FromSys(opts_.clock->Now()); }

// With no active record nothing is stale, and the finishers then stop at their empty take. A reply
// that names neither a recovery node nor an attempt also passes as current.
bool TunnelEnd::Stale(const ipc::StatusResult& s) {
  const auto active = opts_.activeConnection ? opts_.activeConnection() : std::nullopt;
  if (!active) return false;
  if (!s.recovery_node_id.empty() && s.recovery_node_id != active->NodeID) return true;
  return !s.attempt_id.empty() && opts_.statusMatchesAttempt && !opts_.statusMatchesAttempt(s);
}

void TunnelEnd::PolicyStop(const base::Context& ctx, const std::string& reason) {
  if (opts_.ladderEndIntent) opts_.ladderEndIntent(reason);
  if (opts_.cancelConnectionRuns) opts_.cancelConnectionRuns();
  const bool quota = DisconnectReasonValue::FromText(reason) == DisconnectReason::kQuotaExceeded;
  if (quota && opts_.setTrafficExceeded) opts_.setTrafficExceeded();
  // Goes before the take below, since it writes to the active record. A reason already there wins:
  // with "session_expired" recorded, a "quota_exceeded" stop is reported as "session_expired".
  if (opts_.noteTunnelEndReason) opts_.noteTunnelEndReason(reason);
  if (opts_.cancelKeepConnected) opts_.cancelKeepConnected();
  if (opts_.resetStallEpisode) opts_.resetStallEpisode();

  // Cancelling the caller's context does not cut the stop short; only the 9 s deadline bounds it,
  // and the stop call and the block release share that time.
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kPolicyStopDeadline, *opts_.clock);
  base::ScopedCancel done(cancel);
  // Keeps its default counters if the stop fails; the block release and the report still go ahead.
  ipc::StopTunnelResult stopped;
  if (opts_.stopTunnel) {
    auto r = opts_.stopTunnel(c, "policy");
    if (r) {
      stopped = *r;
    } else if (opts_.supportLog) {
      opts_.supportLog("policy stop_tunnel_error=" + r.error().Text());
    }
  }
  if (opts_.releaseNetworkBlock) {
    if (base::Error e = opts_.releaseNetworkBlock(c); e && opts_.supportLog) {
      opts_.supportLog("policy release_block_error=" + e.Text());
    }
  }
  const auto record = opts_.takeActiveConnection ? opts_.takeActiveConnection() : std::nullopt;
  if (!record) return;
  const std::string why = record->EndReason.empty() ? reason : record->EndReason;
  if (opts_.recordDisconnect) opts_.recordDisconnect(*record, "policy", why);
  if (opts_.disconnectRequest && opts_.queueDisconnectAsync) {
    opts_.queueDisconnectAsync(opts_.disconnectRequest(*record, stopped.stats.bytes_sent, stopped.stats.bytes_recv, why));
  }
}

// The record is taken first, so a repeated idle reply finds nothing to settle. With no recorded
// reason, exhaustion or revocation, the journal gets "orphaned:service_not_connected" and "other".
void TunnelEnd::SettleOrphaned(const base::Context& ctx, const ipc::StatusResult& status) {
  const auto record = opts_.takeActiveConnection ? opts_.takeActiveConnection() : std::nullopt;
  if (!record) return;
  const LostConnectionEnd end = lostConnectionEnd(status, record->EndReason);
  if (opts_.recordDisconnect) opts_.recordDisconnect(*record, "orphaned:" + end.trigger, end.reason.Text());
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kOrphanDeadline, *opts_.clock);
  base::ScopedCancel done(cancel);
  if (opts_.disconnectRequest && opts_.settleConnection) {
    opts_.settleConnection(c, opts_.disconnectRequest(*record, 0, 0, end.reason.Text()));
  }
}

void TunnelEnd::FinishExhausted(const ipc::StatusResult& status) {
  // A run at S3 or a running switch owns the recovery.
  if (auto level = opts_.ladderLevel ? opts_.ladderLevel() : std::nullopt) {
    // Returns before the take, so the record stays for whoever owns the recovery.
    if (*level == "S3" || (opts_.switchRunning && opts_.switchRunning())) return;
  }
  if (Stale(status)) return;
  const auto record = opts_.takeActiveConnection ? opts_.takeActiveConnection() : std::nullopt;
  if (!record) return;
  auto [c, cancel] = base::WithTimeout(base::Background(), kExhaustedDeadline, *opts_.clock);
  base::ScopedCancel done(cancel);
  if (opts_.resetStallDetector) opts_.resetStallDetector();
  // An unset start time gives 0 instead of a span counted from the zero time.
  const int64_t elapsed = record->StartedAt.IsZero()
                              ? 0
                              : std::chrono::duration_cast<std::chrono::milliseconds>(now().Sub(record->StartedAt)).count();
  const std::string network = opts_.networkType ? opts_.networkType() : "unknown";
  if (opts_.recordStability) {
    opts_.recordStability("connection_recovery_failed", *record,
                          json::Value{{"elapsed_ms", elapsed}, {"disconnect_reason", "stalled"}, {"network_type", network}});
  }
  if (opts_.trackStability) {
    opts_.trackStability("connection_recovery_failed", *record,
                         json::Value{{"elapsed_ms", elapsed}, {"disconnect_reason", "stalled"}});
  }
  if (opts_.recordDisconnect) opts_.recordDisconnect(*record, "recovery-exhausted", "stalled");
  if (opts_.disconnectRequest && opts_.reportDisconnectWithQueue) {
    if (base::Error e = opts_.reportDisconnectWithQueue(c, opts_.disconnectRequest(*record, 0, 0, "stalled"));
        e && opts_.supportLog) {
      opts_.supportLog("recovery exhausted disconnect report queued: " + e.Text());
    }
  }
  // Asked only after the report, so a disconnect the user made meanwhile counts. An unset
  // ladderIntentHeld hook counts as no intent and also ends here.
  const bool endIntent = (opts_.killSwitchOnOrUnknown && opts_.killSwitchOnOrUnknown()) ||
                         (opts_.userDisconnected && opts_.userDisconnected()) ||
                         !(opts_.ladderIntentHeld && opts_.ladderIntentHeld());
  if (endIntent) {
    if (opts_.ladderEndIntent) opts_.ladderEndIntent("recovery_exhausted");
    return;
  }
  // The ladder is given the taken record as its origin, since this method has already removed it
  // from the active slot.
  const uint64_t id = opts_.ladderBegin ? opts_.ladderBegin("service_exhausted", "S0", *record) : 0;
  if (opts_.ladderHandoffS3) opts_.ladderHandoffS3(id, opts_.connectionEpoch ? opts_.connectionEpoch() : 0, *record);
}

void TunnelEnd::FinishTeardown(const ipc::StatusResult& status) {
  if (Stale(status)) return;
  const auto record = opts_.takeActiveConnection ? opts_.takeActiveConnection() : std::nullopt;
  if (!record) return;
  // This path starts no recovery: the intent ends as "system_revoked" whatever reason the report
  // gives.
  if (opts_.ladderEndIntent) opts_.ladderEndIntent("system_revoked");
  auto [c, cancel] = base::WithTimeout(base::Background(), kTeardownDeadline, *opts_.clock);
  base::ScopedCancel done(cancel);
  // Only raises the notice; a negative result does not clear it. Detection uses up part of the 30
  // s that the report below also needs.
  if (opts_.detectOtherVPN && opts_.detectOtherVPN(c) && opts_.setOtherVPNNotice) opts_.setOtherVPNNotice(true);
  if (opts_.resetStallEpisode) opts_.resetStallEpisode();
  const LostConnectionEnd end = lostConnectionEnd(status, record->EndReason);
  if (opts_.recordDisconnect) opts_.recordDisconnect(*record, "service-teardown:" + end.trigger, end.reason.Text());
  if (opts_.disconnectRequest && opts_.reportDisconnectWithQueue) {
    if (base::Error e = opts_.reportDisconnectWithQueue(c, opts_.disconnectRequest(*record, 0, 0, end.reason.Text()));
        e && opts_.supportLog) {
      opts_.supportLog("service teardown disconnect report queued: " + e.Text());
    }
  }
}

}  // namespace tavro::desktop
