// The system clock, moved forward at once by what a test adds: an App runs
// on it in real time (its network and daemon deadlines as on the system
// clock) while the test skips a long wait instead of sitting through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace tavro::desktop::test {

class JumpClock : public base::Clock {
 public:
  base::SysTime Now() const override {
    std::lock_guard l(mu_);
    return std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now() + skip_);
  }
  base::SteadyTime Steady() const override {
    std::lock_guard l(mu_);
    return steadyLocked();
  }
  // Waits until Steady() reaches the wake time: in real time, or at once
  // when a Jump passes it.
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    auto reg = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    const base::SteadyTime wake = steadyLocked() + d;
    ++sleeps_[std::this_thread::get_id()];
    cv_.notify_all();
    bool elapsed = false;
    while (!ctx.Done()) {
      const auto left = wake - steadyLocked();
      if (left <= base::Duration::zero()) {
        elapsed = true;
        break;
      }
      cv_.wait_for(l, left);
    }
    l.unlock();
    reg.Stop();
    if (!elapsed) return ctx.Err();
    return {};
  }

  // Moves both clocks forward by d and wakes the sleepers it passes.
  void Jump(base::Duration d) {
    std::lock_guard l(mu_);
    skip_ += d;
    cv_.notify_all();
  }
  // How many waits the thread has begun on this clock.
  int SleepsOf(std::thread::id thread) const {
    std::lock_guard l(mu_);
    auto it = sleeps_.find(thread);
    return it == sleeps_.end() ? 0 : it->second;
  }

 private:
  base::SteadyTime steadyLocked() const {
    return std::chrono::time_point_cast<base::SteadyTime::duration>(std::chrono::steady_clock::now() + skip_);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::Duration skip_{0};
  std::map<std::thread::id, int> sleeps_;
};

}  // namespace tavro::desktop::test
