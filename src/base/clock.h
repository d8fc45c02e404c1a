// Clock: wall-clock time, monotonic time and waiting, behind one interface so
// that back-offs and time windows can be tested on a fake clock.
#pragma once

#include <chrono>
#include <condition_variable>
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

  // Moves both the wall clock and the monotonic clock forward.
  void Advance(Duration d);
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
};

}  // namespace tavro::base
