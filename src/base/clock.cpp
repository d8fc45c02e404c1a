#include "base/clock.h"

#include <thread>

namespace tavro::base {

namespace {
class RealClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override {
    if (ctx.WaitFor(d)) return ctx.Err();
    return {};
  }
};
}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(SysTime start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))) {}

SysTime FakeClock::Now() const {
  std::lock_guard<std::mutex> l(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard<std::mutex> l(mu_);
  return steady_;
}

Error FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  if (d <= Duration::zero()) return ctx.Err();
  const SteadyTime wake = steady_ + d;
  // Wake this sleeper when its context ends.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    ++epoch_;
    cv_.notify_all();
  });
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(l, [&] { return steady_ >= wake || ctx.Done(); });
  --sleepers_;
  cv_.notify_all();
  const bool elapsed = steady_ >= wake;
  l.unlock();
  reg.Stop();
  if (!elapsed) return ctx.Err();
  return {};
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    wall_ += std::chrono::duration_cast<SysTime::duration>(d);
    steady_ += d;
  }
  cv_.notify_all();
}

void FakeClock::JumpWall(Duration d) {
  {
    std::lock_guard<std::mutex> l(mu_);
    wall_ += std::chrono::duration_cast<SysTime::duration>(d);
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> l(mu_);
  return sleepers_;
}

bool FakeClock::AwaitSleepers(int n, Duration timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace tavro::base
