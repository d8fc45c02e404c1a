#include "desktop/connect/tunnel_attempts.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "desktop/connect_failure.h"

namespace tavro::desktop {

using namespace std::chrono_literals;

const base::Error ErrTunnelStartTimedOut = base::Error::New("tunnel startup timed out");

namespace {

constexpr base::Duration kStartSendLimit = 2s;
constexpr base::Duration kStartPoll = 250ms;
constexpr base::Duration kStopWhole = 9s;
constexpr base::Duration kStopSendLimit = 4s;
constexpr int kStopSends = 3;
constexpr base::Duration kStopPoll = 250ms;
constexpr base::Duration kSettledPoll = 500ms;

bool claimedReplacementStarted(const ipc::StatusResult& s, const std::string& nodeID) {
  return s.status == ipc::Status::kConnecting && s.recovering && s.attempt && AttemptStateOf(*s.attempt) == AttemptState::kConnected &&
         !nodeID.empty() && nodeID == s.recovery_node_id;
}

bool cleanupFailed(const ipc::StatusResult& s) {
  return s.attempt && AttemptFailureOf(*s.attempt) == AttemptFailure::kCleanupFailed;
}

// Both reachable by identity; absent members are skipped.
base::Error join(const base::Error& a, const base::Error& b) {
  return base::JoinErrors({a, b});
}

base::Time wallNow(base::Clock& clock) { return base::Time::FromSys(clock.Now()); }

}  // namespace

bool stopTerminal(const ipc::StatusResult& s) {
  if (s.attempt) return AttemptEnded(*s.attempt);
  return s.status == ipc::Status::kDisconnected || s.status == ipc::Status::kFailed;
}

// ---- The transition guard ----

std::function<void()> TunnelTransition::begin() {
  {
    std::lock_guard lock(mu_);
    ++active_;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, once] {
    if (once->exchange(true)) return;
    std::lock_guard lock(mu_);
    --active_;
    endedAt_ = clock();
  };
}

bool TunnelTransition::busy() const {
  std::lock_guard lock(mu_);
  if (active_ > 0) return true;
  if (!endedAt_) return false;
  return clock() - *endedAt_ < kSettle;
}

bool TunnelTransition::running() const {
  std::lock_guard lock(mu_);
  return active_ > 0;
}

base::SteadyTime TunnelTransition::clock() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

// ---- The current attempt ----

TunnelAttempts::TunnelAttempts(TunnelAttemptsOptions options)
    : options_(std::move(options)), transition_([this] { return options_.clock->Steady(); }) {
  if (!options_.clock) options_.clock = &base::SystemClock();
}

void TunnelAttempts::Set(const std::string& attemptID, uint64_t evidenceIndex) {
  std::lock_guard lock(mu_);
  current_.attemptID = attemptID;
  current_.evidenceIndex = evidenceIndex;
}

void TunnelAttempts::SetAttemptID(const std::string& attemptID) {
  std::lock_guard lock(mu_);
  current_.attemptID = attemptID;
}

void TunnelAttempts::SetEvidenceIndex(uint64_t evidenceIndex) {
  std::lock_guard lock(mu_);
  current_.evidenceIndex = evidenceIndex;
}

CurrentAttempt TunnelAttempts::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

bool TunnelAttempts::Matches(const ipc::StatusResult& status) {
  if (status.attempt_id.empty()) return false;
  std::lock_guard lock(mu_);
  return current_.attemptID.empty() || status.attempt_id == current_.attemptID;
}

void TunnelAttempts::updateEvidence(uint64_t index, const std::function<void(AttemptEvidenceList::Record&)>& edit) {
  if (options_.updateEvidence) options_.updateEvidence(index, edit);
}

void TunnelAttempts::recordServiceAttempt(uint64_t index, const ipc::StatusResult& status) {
  updateEvidence(index, [&](AttemptEvidenceList::Record& r) { RecordServiceAttempt(r, status); });
}

void TunnelAttempts::diagnosticLog(const std::string& line) {
  if (options_.diagnosticLog) options_.diagnosticLog(line);
}

// ---- Idle and settled ----

bool TunnelAttempts::CleanupSettled(const base::Context& ctx, base::Duration budget) {
  auto [c, cancel] = base::WithTimeout(ctx, budget, *options_.clock);
  base::ScopedCancel done(cancel);
  while (true) {
    if (auto s = options_.daemon->GetStatus(c)) {
      if (cleanupFailed(*s)) return false;
      if (stopTerminal(*s) && !s->recovering) return true;
    }
    if (c.Done() || options_.clock->Sleep(c, kSettledPoll)) return false;
  }
}

base::Error TunnelAttempts::EnsureIdle(const base::Context& ctx) {
  auto s = options_.daemon->GetStatus(ctx);
  if (!s) return s.error();
  if (cleanupFailed(*s)) return ErrTunnelCleanupIncomplete;
  const bool idleStatus = s->status == ipc::Status::kDisconnected || s->status == ipc::Status::kFailed;
  const bool attemptEnded = !s->attempt || AttemptEnded(*s->attempt);
  if (idleStatus && attemptEnded) {
    // The daemon is idle: a connection record this client still holds ended
    // without it and is settled as orphaned.
    if (options_.settleOrphanedConnection) options_.settleOrphanedConnection(ctx, *s);
    return {};
  }
  SetAttemptID(s->attempt_id);
  const base::Error err = options_.stopStale ? options_.stopStale(ctx) : base::Error();
  if (!err) return ctx.Err();
  return join(ErrTunnelCleanupIncomplete, err);
}

// ---- Start ----

base::Result<TunnelStart> TunnelAttempts::Start(const base::Context& ctx, uint64_t evidenceIndex,
                                                const ipc::StartTunnelParams& p) {
  auto end = transition_.begin();
  base::ScopedCancel ended(end);
  updateEvidence(evidenceIndex, [&](AttemptEvidenceList::Record& r) { r.StartSentAt = wallNow(*options_.clock); });
  Set("", evidenceIndex);

  base::Result<ipc::StartTunnelResult> reply = sendStart(ctx, evidenceIndex, p);
  if (!reply) return base::Fail(reply.error());
  Set(reply->attempt_id, evidenceIndex);
  return awaitStarted(ctx, evidenceIndex, p, reply->attempt_id);
}

base::Result<ipc::StartTunnelResult> TunnelAttempts::sendStart(const base::Context& ctx, uint64_t evidenceIndex,
                                                               const ipc::StartTunnelParams& p) {
  base::Result<ipc::StartTunnelResult> reply = [&] {
    auto [c, cancel] = base::WithTimeout(ctx, kStartSendLimit, *options_.clock);
    base::ScopedCancel done(cancel);
    return options_.daemon->StartTunnel(c, p);
  }();
  const base::Error sendErr = reply ? base::Error() : reply.error();
  updateEvidence(evidenceIndex, [&](AttemptEvidenceList::Record& r) {
    r.Start = StartResultOf(sendErr);
    if (reply) {
      r.StartAckAt = wallNow(*options_.clock);
      r.AttemptID = reply->attempt_id;
    }
  });
  if (reply) return reply;
  // The daemon may have started the tunnel all the same: adopt its attempt
  // so the clean-up stops the right one.
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kStartSendLimit, *options_.clock);
  base::ScopedCancel done(cancel);
  if (auto s = options_.daemon->GetStatus(c)) {
    Set(s->attempt_id, evidenceIndex);
    recordServiceAttempt(evidenceIndex, *s);
  }
  return base::Fail(sendErr);
}

// A start that stays "connecting" fails after kStartBound: without the bound
// a daemon that never settles would hold the connect (and the connect-run
// lock) until the user stops it. The caller's clean-up then stops the tunnel.
base::Result<TunnelStart> TunnelAttempts::awaitStarted(const base::Context& ctx, uint64_t evidenceIndex,
                                                       const ipc::StartTunnelParams& p, const std::string& attemptID) {
  base::Clock& clock = *options_.clock;
  const base::SteadyTime started = clock.Steady();
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto s = options_.daemon->GetStatus(ctx);
    if (!s) return base::Fail(s.error());
    if (!attemptID.empty() && s->attempt_id != attemptID) {
      return base::Fail(base::Error::New("tunnel attempt identity changed"));
    }
    recordServiceAttempt(evidenceIndex, *s);
    if (s->status == ipc::Status::kConnected || claimedReplacementStarted(*s, p.node_id)) {
      // The routing the new tunnel runs with, as the journal keeps it.
      if (p.routing && options_.routingEstablished) options_.routingEstablished(ctx);
      return TunnelStart{attemptID, s->status.Text()};
    }
    if (s->status == ipc::Status::kFailed || s->status == ipc::Status::kDisconnected) {
      return base::Fail(base::Errorf("tunnel startup failed: {}", s->error));
    }
    if (clock.Since(started) >= kStartBound) {
      diagnosticLog(fmt::format("connect tunnel_start_timeout attempt_id={} status={}", attemptID, s->status.Text()));
      return base::Fail(
          base::Wrap(ErrTunnelStartTimedOut,
                     fmt::format("status {} after {}s: ", s->status.Text(),
                                 std::chrono::duration_cast<std::chrono::seconds>(kStartBound).count())));
    }
    if (base::Error e = clock.Sleep(ctx, kStartPoll)) return base::Fail(e);
  }
}

// ---- Stop ----

base::Result<ipc::StopTunnelResult> TunnelAttempts::Stop(const base::Context& ctx, const std::string& reason) {
  auto [c9, cancel9] = base::WithTimeout(ctx, kStopWhole, *options_.clock);
  const CurrentAttempt attempt = Current();
  // Released in reverse order: the transition ends, then the 9-second context.
  base::ScopedCancel release9(cancel9);
  auto end = transition_.begin();
  base::ScopedCancel ended(end);

  updateEvidence(attempt.evidenceIndex,
                 [&](AttemptEvidenceList::Record& r) { r.StopSentAt = wallNow(*options_.clock); });
  ipc::StopTunnelParams params;
  params.attempt_id = attempt.attemptID;
  params.reason = reason;
  ipc::StopTunnelResult result;
  base::Error stopErr = sendStop(c9, params, result);
  return awaitStopped(c9, attempt, std::move(stopErr), std::move(result));
}

base::Error TunnelAttempts::sendStop(const base::Context& c9, const ipc::StopTunnelParams& params,
                                     ipc::StopTunnelResult& result) {
  base::Error stopErr;
  for (int sent = 1; sent <= kStopSends; ++sent) {
    auto [c4, cancel4] = base::WithTimeout(c9, kStopSendLimit, *options_.clock);
    base::ScopedCancel done4(cancel4);
    auto r = options_.daemon->StopTunnel(c4, params);
    if (r) {
      result = *r;
      return {};
    }
    stopErr = r.error();
    auto s = options_.daemon->GetStatus(c4);
    if (!s || stopTerminal(*s)) break;
    diagnosticLog(fmt::format("disconnect cleanup_retry={}/{}", sent, kStopSends - 1));
  }
  return stopErr;
}

base::Result<ipc::StopTunnelResult> TunnelAttempts::awaitStopped(const base::Context& c9, const CurrentAttempt& attempt,
                                                                 base::Error stopErr, ipc::StopTunnelResult result) {
  const std::string& attemptID = attempt.attemptID;
  const uint64_t index = attempt.evidenceIndex;
  while (true) {
    auto s = options_.daemon->GetStatus(c9);
    if (!s) return base::Fail(join(stopErr, s.error()));
    const bool idle = s->attempt_id.empty() && !s->attempt && s->status == ipc::Status::kDisconnected && !s->recovering;
    if (!attemptID.empty() && s->attempt_id != attemptID && !idle) {
      return base::Fail(base::Error::New("stopped tunnel attempt identity changed"));
    }
    recordServiceAttempt(index, *s);
    if (stopTerminal(*s)) {
      if (cleanupFailed(*s)) return base::Fail(join(ErrTunnelCleanupIncomplete, stopErr));
      if (options_.observeSystemTunnel) options_.observeSystemTunnel(*s);
      // Still inside the transition: the era's connections close as "app_stop"
      // and the record stays with the stop.
      if (options_.dropTunnelEraConnections) options_.dropTunnelEraConnections();
      updateEvidence(index, [&](AttemptEvidenceList::Record& r) { r.StopTerminalAt = wallNow(*options_.clock); });
      result.status = s->status;
      result.attempt_id = s->attempt_id;
      return result;
    }
    if (c9.Done()) return base::Fail(join(stopErr, c9.Err()));
    if (base::Error e = options_.clock->Sleep(c9, kStopPoll)) return base::Fail(join(stopErr, e));
  }
}

}  // namespace tavro::desktop
