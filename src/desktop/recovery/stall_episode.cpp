/*
 * Runs a blocking loop for one confirmed stall, in two phases split at start plus switchDelay.
 * Before that moment each pass polls the daemon and keeps the newest successful reply; after it, a
 * pass that does not find the network unavailable tries the stall switch with that reply. Both
 * phases first check that the same connection and episode are still current, and cancelling the
 * context ends the loop.
 */
#include "desktop/recovery/stall_episode.h"

#include <algorithm>

namespace tavro::desktop {

base::Duration UnclaimedSwitchRetryDelay(int triesSoFar) {
  return triesSoFar < 5 ? base::Duration(std::chrono::milliseconds(200)) : base::Duration(std::chrono::seconds(5));
}

StallWatch::StallWatch(StallWatchOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

base::Time StallWatch::now() const { return base::Time::FromSys(opts_.clock->Now()); }

// An unset activeConnection or episodeActive hook counts as no longer watching.
bool StallWatch::watching(const ActiveConnection& connection, const base::Time& start) {
  const auto active = opts_.activeConnection ? opts_.activeConnection() : std::nullopt;
  if (!active || active->ConnectionID != connection.ConnectionID) return false;
  return opts_.episodeActive && opts_.episodeActive(start);
}

void StallWatch::Watch(const base::Context& ctx, const ActiveConnection& connection, const base::Time& start,
                       base::Duration switchDelay, base::Duration pollPause,
                       const std::optional<ipc::StatusResult>& first) {
  const base::Time switchAt = start.Add(switchDelay);
  std::optional<ipc::StatusResult> last = first;
  bool daemonRecovering = false;
  bool begun = false;
  bool unclaimedNoted = false;
  int tries = 0;
  while (!ctx.Done()) {
    if (!watching(connection, start)) return;
    const base::Time t = now();
    if (t.Before(switchAt)) {
      // The poll's timeout never reaches past the switch time: with a 30 s delay, a poll begun at
      // 28 s gets 2 s, one begun at 10 s the full 5 s.
      const base::Duration left = std::min<base::Duration>(switchAt.Sub(t), kStallStatusLimit);
      base::Result<ipc::StatusResult> status = base::Fail(base::Error::New("no status"));
      if (opts_.getStatus) {
        auto [c, cancel] = base::WithTimeout(ctx, left, *opts_.clock);
        status = opts_.getStatus(c);
        cancel();
      }
      // The status call can block, so its reply is dropped if the connection or episode changed
      // meanwhile.
      if (!watching(connection, start)) return;
      if (status) {
        last = *status;
        if (opts_.observe) opts_.observe(start, *status);
        // A connected reply alone does not end the watch; it must follow a reply that said
        // recovering.
        if (status->recovering) {
          daemonRecovering = true;
        } else if (daemonRecovering && status->status == ipc::Status::kConnected) {
          return;  // the daemon recovered the tunnel by itself
        }
      }
    } else if (!(opts_.networkUnavailable && opts_.networkUnavailable())) {
      if (!opts_.teardownApplies || !opts_.teardownApplies(connection)) return;
      if (!begun) {
        begun = true;
        json::Value fields{{"stalled_ms", std::chrono::duration_cast<std::chrono::milliseconds>(t.Sub(start)).count()}};
        if (opts_.networkState) {
          if (auto st = opts_.networkState()) {
            fields["net_known"] = st->Known;
            fields["net_available"] = st->Available;
            fields["net_internet"] = st->Internet;
          }
        }
        if (opts_.recordStability) opts_.recordStability("manual_switch_begin", connection, fields);
      }
      if (opts_.stallSwitch && opts_.stallSwitch(last)) return;
      if (!unclaimedNoted) {
        unclaimedNoted = true;
        if (opts_.recordStability) opts_.recordStability("manual_switch_unclaimed", connection, json::Value::object());
      }
      // The counter is read before it grows: the first five pauses last 200 ms, so tries start
      // about 0, 0.2, 0.4, 0.6, 0.8 and 1 s in, then 5 s apart.
      if (opts_.clock->Sleep(ctx, UnclaimedSwitchRetryDelay(tries++))) return;
      continue;
    }
    if (opts_.clock->Sleep(ctx, pollPause)) return;
  }
}

}  // namespace tavro::desktop
