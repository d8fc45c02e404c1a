// The connect-run lock: one connect or recovery run drives the tunnel at a
// time. The run that takes the lock may end on another thread than the one
// that took it, so the lock has no owner: it is a flag taken by a try and
// given back by whoever holds the guard. Nothing ever blocks on it; waiters
// poll with a try.
//
// Lock order: the connect-run lock comes before the mutex of the connection
// runs (App's autoMu). The lock is only ever tried while that mutex is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tavro::desktop {

class RunLock;

// Proof of holding the lock; gives it back when destroyed or released. May be
// moved to, and released on, any thread.
class RunLockGuard {
 public:
  RunLockGuard() = default;
  RunLockGuard(RunLockGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  RunLockGuard& operator=(RunLockGuard&& o) noexcept;
  RunLockGuard(const RunLockGuard&) = delete;
  RunLockGuard& operator=(const RunLockGuard&) = delete;
  ~RunLockGuard() { Release(); }

  bool Owns() const { return lock_ != nullptr; }
  // Gives the lock back; later calls do nothing.
  void Release();

 private:
  friend class RunLock;
  explicit RunLockGuard(RunLock* lock) : lock_(lock) {}
  RunLock* lock_ = nullptr;
};

// The refusals of a connect that finds the lock taken. Both carry a UserError
// payload: kind "cancelled" / "service_unavailable" with the message as text.
extern const base::Error ErrConnectRunCancelled;  // "connection cancelled by disconnect"
extern const base::Error ErrConnectRunBusy;       // "connection already in progress"

// Runs fn while holding the mutex that guards the connection epoch and the
// draining mark (autoMu), with the current epoch and a reference to the mark.
using RunStateAccess = std::function<void(const std::function<void(uint64_t epoch, bool& stoppedRunDraining)>& fn)>;

struct RunLockOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  RunStateAccess runState;       // required for Lock
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds waitLimit{5000};
};

class RunLock {
 public:
  explicit RunLock(RunLockOptions opts = {});
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // The lock when it is free; nothing otherwise. For the recovery paths.
  std::optional<RunLockGuard> TryLock();

  // How a connect takes the lock. Free: taken at once, whatever the epoch
  // (the run checks it itself). Held: the connect may wait only while the
  // epoch it read is unchanged and the holder is on its way out (ladderEnded,
  // or userStarted with a draining stopped run); it then tries every tick for
  // at most the wait limit and clears the draining mark when it gets the lock.
  // A moved epoch gives ErrConnectRunCancelled, a connect that may not wait
  // or has waited long enough ErrConnectRunBusy, an ended context its error.
  base::Result<RunLockGuard> Lock(const base::Context& ctx, uint64_t epoch, bool userStarted, bool ladderEnded);

  // Tries every tick until the lock is taken, ctx ends or `limit` has passed
  // (the logout's way: 10 s).
  std::optional<RunLockGuard> PollLock(const base::Context& ctx, base::Duration limit);

  bool Held() const { return held_.load(std::memory_order_acquire); }

 private:
  friend class RunLockGuard;
  bool tryAcquire() { return !held_.exchange(true, std::memory_order_acq_rel); }
  void release() { held_.store(false, std::memory_order_release); }

  RunLockOptions opts_;
  base::Clock* clock_;
  std::atomic<bool> held_{false};
};

}  // namespace tavro::desktop
