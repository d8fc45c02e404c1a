// Clock: wall-clock time, monotonic time and waiting, behind one interface so
// that back-offs and time windows can be tested on a fake clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/context.h"

namespace tavro::base {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;
  // Waits d on this clock. Returns ctx.Err() when the context ends first,
  // an empty error when d elapsed.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;

  Duration Since(SteadyTime t) const { return std::chrono::duration_cast<Duration>(Steady() - t); }

  // Runs fn once when Steady() reaches at: on the system clock's timer
  // thread, or inside Advance() for a fake clock (at once, on the caller's
  // thread, when at has passed already). fn must not block; it runs under no
  // lock of the clock. Returns the timer's id for StopTimer (never 0).
  // By default, the time left until at is waited in real time on the
  // system clock's timer thread.
  virtual uint64_t AddTimer(SteadyTime at, std::function<void()> fn);
  // Stops a timer that has not fired; true when it had not.
  virtual bool StopTimer(uint64_t id);

  // Returns once the wall clock may have been stepped (set, or carried on by
  // a resume from suspend) or once `bound` has passed, whichever is first;
  // ctx.Err() when the context ends first. The system clock hears of steps
  // from the kernel; by default a clock hears nothing and only sleeps `bound`.
  virtual Error WaitWallClockStep(const Context& ctx, Duration bound) { return Sleep(ctx, bound); }
  // Whether WaitWallClockStep returns at a step, not only at its bound.
  virtual bool HearsWallClockSteps() const { return false; }
};

// The process's real clock.
Clock& SystemClock();

// Convenience: SystemClock or the given one.
inline Error SleepFor(const Context& ctx, Clock& clock, Duration d) { return clock.Sleep(ctx, d); }

// A clock that moves only when told. Sleepers wake when Advance() passes their
// wake time or their context ends.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1767225600)));  // 2026-01-01
  SysTime Now() const override;
  SteadyTime Steady() const override;
  Error Sleep(const Context& ctx, Duration d) override;
  uint64_t AddTimer(SteadyTime at, std::function<void()> fn) override;
  bool StopTimer(uint64_t id) override;

  // Moves both the wall clock and the monotonic clock forward, and fires the
  // timers that came due, in order, before it returns.
  void Advance(Duration d);
  // Number of timers not fired or stopped yet.
  int PendingTimers() const;
  // Moves only the wall clock (a clock change on the device).
  void JumpWall(Duration d);
  // Number of threads currently in Sleep.
  int Sleepers() const;
  // Blocks (in real time, at most `timeout`) until at least n threads sleep.
  bool AwaitSleepers(int n, Duration timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SysTime wall_;
  SteadyTime steady_;
  int sleepers_ = 0;
  uint64_t epoch_ = 0;
  struct Timer {
    SteadyTime at;
    std::function<void()> fn;
  };
  uint64_t nextTimer_ = 1;
  std::map<uint64_t, Timer> timers_;
};

}  // namespace tavro::base
