// Tunnel attempts: every connect, switch, stop and clean-up drives the daemon
// through these operations. The daemon decides what an attempt is; the client
// sends "StartTunnel" / "StopTunnel" and reads the daemon's status record.
#include <chrono>

#include <fmt/format.h>

#include "desktop/app.h"
#include "routing/manager.h"

namespace tavro::desktop {

using namespace std::chrono_literals;

// The identity a start that ran out of time fails with: startTunnelAttempt wraps it, so callers
// can test for it whatever the added text says.
const base::Error ErrTunnelStartTimedOut = base::Error::New("tunnel startup timed out");

namespace {

// Limits the StartTunnel request alone, and the status read after a failed one; the wait for the
// tunnel itself is bounded by kTunnelStartBound.
constexpr base::Duration kStartSendLimit = 2s;
constexpr base::Duration kStartPoll = 250ms;
// Covers all sends and the polling of one stop. The per-send contexts derive from this one, so
// three sends of 4 s cannot stretch it to 12 s.
constexpr base::Duration kStopWhole = 9s;
constexpr base::Duration kStopSendLimit = 4s;
constexpr int kStopSends = 3;
constexpr base::Duration kStopPoll = 250ms;
constexpr base::Duration kSettledPoll = 500ms;

// A recovering daemon still says "connecting" although its attempt is already "connected"; that
// counts as started only on the node the caller asked for. An empty node ID is refused first, or
// it would match an empty recovery node.
bool claimedReplacementStarted(const ipc::StatusResult& s, const std::string& nodeID) {
  return s.status == ipc::Status::kConnecting && s.recovering && s.attempt && s.attempt->state == "connected" &&
         !nodeID.empty() && nodeID == s.recovery_node_id;
}

// Callers test this apart from stopTerminal, because an attempt whose state is "failed" is
// terminal there whether or not its clean-up worked.
bool cleanupFailed(const ipc::StatusResult& s) { return s.attempt && s.attempt->failure_reason == "cleanup_failed"; }

// Both reachable by identity; absent members are skipped.
base::Error join(const base::Error& a, const base::Error& b) {
  if (!a) return b;
  if (!b) return a;
  return base::WrapAll({a, b}, a.Text() + "\n" + b.Text());
}

}  // namespace

// The attempt record outranks the overall status: a disconnected status with an attempt still
// "connected" is not terminal. Only without an attempt does the status decide.
bool stopTerminal(const ipc::StatusResult& s) {
  if (s.attempt) return s.attempt->state == "stopped" || s.attempt->state == "failed";
  return s.status == ipc::Status::kDisconnected || s.status == ipc::Status::kFailed;
}

// ---- The transition guard ----

std::function<void()> TunnelTransition::begin() {
  {
    // A count and not a flag, since transitions can overlap: a clean-up that ends must not hide a
    // start still running.
    std::lock_guard lock(mu_);
    ++active_;
  }
  // Copies of the returned function share this flag, so the count drops once however often they
  // are called. The function keeps a pointer to this guard, which must outlive it.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, once] {
    if (once->exchange(true)) return;
    std::lock_guard lock(mu_);
    --active_;
    endedAt_ = clock();
  };
}

// Stays true for kSettle after the last end, when the daemon's status may still reflect the
// change; exactly kSettle later it is false. Before the first end there is no instant to measure
// from.
bool TunnelTransition::busy() const {
  std::lock_guard lock(mu_);
  if (active_ > 0) return true;
  if (!endedAt_) return false;
  return clock() - *endedAt_ < kSettle;
}

// Leaves out the settling time: the tunnel-removed code uses this to tell the client's own stop
// from a tunnel the daemon lost.
bool TunnelTransition::running() const {
  std::lock_guard lock(mu_);
  return active_ > 0;
}

base::SteadyTime TunnelTransition::clock() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

// ---- Attempts ----

void App::setTunnelAttempt(const std::string& attemptID, uint64_t evidenceIndex) {
  // Both fields change under one lock, so a stop cannot pair one attempt's ID with another's
  // evidence record.
  std::lock_guard lock(tunnelAttempt_.mu);
  tunnelAttempt_.attemptID = attemptID;
  tunnelAttempt_.evidenceIndex = evidenceIndex;
}

void App::recordServiceAttempt(uint64_t evidenceIndex, const ipc::StatusResult& status) {
  updateConnectionAttempt(evidenceIndex, [&](AttemptEvidenceList::Record& r) { RecordServiceAttempt(r, status); });
}

// Polls until the daemon is done or the budget ends. A failed status read is simply tried again,
// while a reported clean-up failure answers false at once.
bool App::serviceCleanupSettled(const base::Context& ctx, base::Duration budget) {
  auto [c, cancel] = base::WithTimeout(ctx, budget, *clock_);
  base::ScopedCancel done(cancel);
  while (true) {
    if (auto s = ipcClient_->GetStatus(c)) {
      if (cleanupFailed(*s)) return false;
      // A terminal attempt is not settled while the daemon is still recovering.
      if (stopTerminal(*s) && !s->recovering) return true;
    }
    if (c.Done() || clock_->Sleep(c, kSettledPoll)) return false;
  }
}

base::Error App::ensureTunnelIdle(const base::Context& ctx) {
  auto s = ipcClient_->GetStatus(ctx);
  if (!s) return s.error();
  // Comes before the idle test, which a "failed" attempt with an unfinished clean-up would
  // otherwise pass.
  if (cleanupFailed(*s)) return ErrTunnelCleanupIncomplete;
  const bool idleStatus = s->status == ipc::Status::kDisconnected || s->status == ipc::Status::kFailed;
  // Stricter than stopTerminal: status and attempt must both have ended, so a "stopped" attempt
  // under a connecting status still gets a stop.
  const bool attemptEnded = !s->attempt || s->attempt->state == "stopped" || s->attempt->state == "failed";
  if (idleStatus && attemptEnded) {
    // The daemon is idle: a connection record this client still holds ended
    // without it and is settled as orphaned.
    settleOrphanedConnection(ctx, *s);
    return {};
  }
  {
    // Adopts the attempt the daemon reports, so the stop below names the tunnel that is really up
    // and not the last one this client remembers.
    std::lock_guard lock(tunnelAttempt_.mu);
    tunnelAttempt_.attemptID = s->attempt_id;
  }
  const bool* autoSwitch = ctx.Value(autoSwitchKey);
  const DisconnectReason reason = autoSwitch && *autoSwitch ? DisconnectReason::kAutoSwitch : DisconnectReason::kUser;
  auto [out, err] = stopTunnel(ctx, "switching", reason);
  // The stop worked, but a caller cancelled meanwhile gets its context's error and so does not go
  // on to start a tunnel.
  if (!err) return ctx.Err();
  return join(ErrTunnelCleanupIncomplete, err);
}

base::Result<TunnelStart> App::startTunnelAttempt(const base::Context& ctx, uint64_t evidenceIndex,
                                                  const ipc::StartTunnelParams& p) {
  // Held over the send and the whole wait, and ended on each return path, so a removal seen
  // meanwhile is not taken for a loss by the daemon.
  auto end = tunnelTransition_.begin();
  base::ScopedCancel ended(end);
  const auto now = [this] { return base::Time::FromSys(clock_->Now()); };

  updateConnectionAttempt(evidenceIndex, [&](AttemptEvidenceList::Record& r) { r.StartSentAt = now(); });
  // Clears the previous ID before the send. Until the reply brings the new one,
  // serviceStatusMatchesAttempt accepts a status with a non-empty ID instead of comparing it with
  // the old attempt.
  setTunnelAttempt("", evidenceIndex);

  // The lambda confines the send's timeout: its context is released on return, and the polling
  // below runs on the caller's own.
  base::Result<ipc::StartTunnelResult> reply = [&] {
    auto [c, cancel] = base::WithTimeout(ctx, kStartSendLimit, *clock_);
    base::ScopedCancel done(cancel);
    return ipcClient_->StartTunnel(c, p);
  }();
  const base::Error sendErr = reply ? base::Error() : reply.error();
  updateConnectionAttempt(evidenceIndex, [&](AttemptEvidenceList::Record& r) {
    r.Start = StartResultOf(sendErr);
    if (reply) {
      r.StartAckAt = now();
      r.AttemptID = reply->attempt_id;
    }
  });
  if (!reply) {
    // The daemon may have started the tunnel all the same: adopt its attempt
    // so the clean-up stops the right one.
    auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kStartSendLimit, *clock_);
    // Detached from the caller's cancellation, since that may be why the send failed; the 2 s
    // limit still ends the read.
    base::ScopedCancel done(cancel);
    if (auto s = ipcClient_->GetStatus(c)) {
      setTunnelAttempt(s->attempt_id, evidenceIndex);
      recordServiceAttempt(evidenceIndex, *s);
    }
    // The send's error is returned even when an attempt was adopted; the adopted ID only serves
    // the later stop.
    return base::Fail(sendErr);
  }
  setTunnelAttempt(reply->attempt_id, evidenceIndex);

  // A start that stays "connecting" fails after kTunnelStartBound: without
  // the bound a daemon that never settles would hold the connect (and the
  // connect-run lock) until the user stops it. The caller's clean-up then
  // stops the tunnel.
  const base::SteadyTime started = clock_->Steady();
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto s = ipcClient_->GetStatus(ctx);
    if (!s) return base::Fail(s.error());
    // A different ID means the daemon moved on to another attempt, whose success is not this
    // start's. A reply without an ID leaves nothing to compare.
    if (!reply->attempt_id.empty() && s->attempt_id != reply->attempt_id) {
      return base::Fail(base::Error::New("tunnel attempt identity changed"));
    }
    recordServiceAttempt(evidenceIndex, *s);
    if (s->status == ipc::Status::kConnected || claimedReplacementStarted(*s, p.node_id)) {
      // The routing the new tunnel runs with, as the journal keeps it.
      if (p.routing) {
        // Preferences that cannot be loaded only cost the journal entry; the connect still
        // succeeds.
        if (auto prefs = preferencesStore_->LoadRoutingPreferences(ctx)) {
          (void)routingOutput(ctx, "connection_established", *prefs);
        }
      }
      return TunnelStart{reply->attempt_id, s->status.Text()};
    }
    if (s->status == ipc::Status::kFailed || s->status == ipc::Status::kDisconnected) {
      return base::Fail(base::Errorf("tunnel startup failed: {}", s->error));
    }
    // Tested after the status, so a tunnel found connected on the last poll still counts even past
    // the bound.
    if (clock_->Since(started) >= kTunnelStartBound) {
      writeDiagnosticLog(
          fmt::format("connect tunnel_start_timeout attempt_id={} status={}", reply->attempt_id, s->status.Text()));
      return base::Fail(
          base::Wrap(ErrTunnelStartTimedOut,
                     fmt::format("status {} after {}s: ", s->status.Text(),
                                 std::chrono::duration_cast<std::chrono::seconds>(kTunnelStartBound).count())));
    }
    if (base::Error e = clock_->Sleep(ctx, kStartPoll)) return base::Fail(e);
  }
}

// Sends the stop, then polls until the daemon reports the end. The daemon's status decides: when
// all sends failed but the attempt turns terminal cleanly, the stop succeeds and the send error is
// dropped.
base::Result<ipc::StopTunnelResult> App::stopTunnelAttempt(const base::Context& ctx, const std::string& reason) {
  auto [c9, cancel9] = base::WithTimeout(ctx, kStopWhole, *clock_);
  std::string attemptID;
  uint64_t index = 0;
  {
    // A snapshot: the whole stop keeps this ID and record even if setTunnelAttempt runs meanwhile.
    std::lock_guard lock(tunnelAttempt_.mu);
    attemptID = tunnelAttempt_.attemptID;
    index = tunnelAttempt_.evidenceIndex;
  }
  // Released in reverse order: the transition ends, then the 9-second context.
  base::ScopedCancel release9(cancel9);
  auto end = tunnelTransition_.begin();
  base::ScopedCancel ended(end);

  updateConnectionAttempt(index, [&](AttemptEvidenceList::Record& r) { r.StopSentAt = base::Time::FromSys(clock_->Now()); });

  ipc::StopTunnelParams params;
  params.attempt_id = attemptID;
  params.reason = reason;
  ipc::StopTunnelResult result;
  base::Error stopErr;
  for (int sent = 1; sent <= kStopSends; ++sent) {
    // One limit for the send and the status read that follows its failure.
    auto [c4, cancel4] = base::WithTimeout(c9, kStopSendLimit, *clock_);
    base::ScopedCancel done4(cancel4);
    auto r = ipcClient_->StopTunnel(c4, params);
    if (r) {
      result = *r;
      stopErr = {};
      break;
    }
    stopErr = r.error();
    auto s = ipcClient_->GetStatus(c4);
    // Sends again only when the daemon answers and is not finished. With no status, or a stop that
    // took effect despite the error, the polling below settles the outcome.
    if (!s || stopTerminal(*s)) break;
    writeDiagnosticLog(fmt::format("disconnect cleanup_retry={}/{}", sent, kStopSends - 1));
  }

  while (true) {
    auto s = ipcClient_->GetStatus(c9);
    if (!s) return base::Fail(join(stopErr, s.error()));
    // After a stop the daemon may have dropped the attempt altogether. Such an empty, disconnected
    // status has no ID to match, yet is the wanted end and not a foreign attempt.
    const bool idle = s->attempt_id.empty() && !s->attempt && s->status == ipc::Status::kDisconnected && !s->recovering;
    if (!attemptID.empty() && s->attempt_id != attemptID && !idle) {
      return base::Fail(base::Error::New("stopped tunnel attempt identity changed"));
    }
    recordServiceAttempt(index, *s);
    if (stopTerminal(*s)) {
      // The terminal state alone is not success: resources left behind are reported, with the send
      // error joined when there is one.
      if (cleanupFailed(*s)) return base::Fail(join(ErrTunnelCleanupIncomplete, stopErr));
      observeSystemTunnel(*s);
      // Still inside the transition: the era's connections close as "app_stop"
      // and the record stays with the stop.
      dropTunnelEraConnections();
      updateConnectionAttempt(index,
                              [&](AttemptEvidenceList::Record& r) { r.StopTerminalAt = base::Time::FromSys(clock_->Now()); });
      // The polled status replaces what the StopTunnel reply held, and fills the result when no
      // send got a reply.
      result.status = s->status;
      result.attempt_id = s->attempt_id;
      return result;
    }
    if (c9.Done()) return base::Fail(join(stopErr, c9.Err()));
    if (base::Error e = clock_->Sleep(c9, kStopPoll)) return base::Fail(join(stopErr, e));
  }
}

}  // namespace tavro::desktop
