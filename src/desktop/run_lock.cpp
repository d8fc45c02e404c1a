/*
 * Hands out one atomic flag as a movable guard, through a single try, a timed poll or a connect's
 * conditional wait. All three go through tryAcquire, whose exchange lets one caller win, and the
 * guard's Release clears the flag again. Lock asks the run state anew on each round and sleeps
 * only after that callback has returned, so its mutex is not held during a nap.
 */
#include "desktop/run_lock.h"

#include <algorithm>
#include <utility>

#include "desktop/connect_failure.h"

namespace tavro::desktop {

using base::Error;

namespace {

UserError refusal(const char* kind, const char* message) {
  UserError u;
  u.Kind = kind;
  u.Message = message;
  return u;
}

}  // namespace

const Error ErrConnectRunCancelled =
    MakeUserError(Error::New("connection cancelled by disconnect"), refusal("cancelled", "connection cancelled by disconnect"));
const Error ErrConnectRunBusy =
    MakeUserError(Error::New("connection already in progress"), refusal("service_unavailable", "connection already in progress"));

// The lock this guard already holds is given back first, as overwriting lock_ would leave the flag
// set for good. The self check keeps a guard moved onto itself from losing its lock.
RunLockGuard& RunLockGuard::operator=(RunLockGuard&& o) noexcept {
  if (this != &o) {
    Release();
    lock_ = std::exchange(o.lock_, nullptr);
  }
  return *this;
}

void RunLockGuard::Release() {
  // The pointer is cleared before the release, so a second call or the destructor cannot clear a
  // flag that another run has taken since.
  if (RunLock* l = std::exchange(lock_, nullptr)) l->release();
}

RunLock::RunLock(RunLockOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock) {}

std::optional<RunLockGuard> RunLock::TryLock() {
  if (!tryAcquire()) return std::nullopt;
  return RunLockGuard(this);
}

base::Result<RunLockGuard> RunLock::Lock(const base::Context& ctx, uint64_t epoch, bool userStarted, bool ladderEnded) {
  if (tryAcquire()) return RunLockGuard(this);
  const base::SteadyTime start = clock_->Steady();
  for (;;) {
    bool got = false;
    bool moved = false;
    bool mayWait = false;
    // Stays false without a runState callback, so a held lock then gives ErrConnectRunBusy at
    // once.
    if (opts_.runState) {
      opts_.runState([&](uint64_t current, bool& draining) {
        moved = current != epoch;
        mayWait = !moved && (ladderEnded || (userStarted && draining));
        // The try happens inside the callback so that the epoch check, the taking of the lock and
        // the clearing of the mark are one step under the run-state mutex.
        if (mayWait && tryAcquire()) {
          got = true;
          draining = false;
        }
      });
    }
    if (got) return RunLockGuard(this);
    if (moved) return base::Fail(ErrConnectRunCancelled);
    if (!mayWait) return base::Fail(ErrConnectRunBusy);
    base::Duration waited = clock_->Since(start);
    if (waited >= opts_.waitLimit) return base::Fail(ErrConnectRunBusy);
    // The last nap is cut to the time left: with a 50 ms tick and a 5000 ms limit, 4980 ms waited
    // gives a 20 ms nap, then one more try before the refusal.
    base::Duration nap = std::min<base::Duration>(opts_.tick, opts_.waitLimit - waited);
    if (Error e = clock_->Sleep(ctx, nap)) return base::Fail(e);
  }
}

std::optional<RunLockGuard> RunLock::PollLock(const base::Context& ctx, base::Duration limit) {
  const base::SteadyTime start = clock_->Steady();
  for (;;) {
    // The try comes before the limit check, so a zero limit still gets one attempt. A timeout and
    // an ended context both return nothing.
    if (tryAcquire()) return RunLockGuard(this);
    base::Duration waited = clock_->Since(start);
    if (waited >= limit) return std::nullopt;
    base::Duration nap = std::min<base::Duration>(opts_.tick, limit - waited);
    if (clock_->Sleep(ctx, nap)) return std::nullopt;
  }
}

}  // namespace tavro::desktop
