#include "base/clock.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <set>
#include <stop_token>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <thread>
#include <vector>

namespace tavro::base {

namespace {

// Fires the system clock's timers from one thread. The state is never freed,
// since timers may be added and stopped while statics are destroyed; the
// thread belongs to the process-wide owner below, which stops and joins it at
// exit (timers due after that never fire).
//
// Most timers are deadlines of calls that end long before them, so the
// thread is woken only for a timer due before the moment it already sleeps
// until: a stopped timer leaves at most one early wake (at its old time),
// and a stream of short calls costs about one wake per deadline length, not
// two per call.
class TimerThread {
 public:
  uint64_t Add(SteadyTime at, std::function<void()> fn) {
    uint64_t id;
    bool wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      id = next_++;
      fns_.emplace(id, Entry{at, std::move(fn)});
      order_.insert({at, id});
      wake = at < wakeAt_;
      if (wake) wakeAt_ = at;
    }
    if (wake) cv_.notify_one();
    return id;
  }
  bool Stop(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = fns_.find(id);
    if (it == fns_.end()) return false;
    order_.erase({it->second.at, id});
    fns_.erase(it);
    return true;
  }
  void Run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "clock-timers");
    std::unique_lock<std::mutex> l(mu_);
    while (!stop.stop_requested()) {
      if (!order_.empty() && order_.begin()->first <= std::chrono::steady_clock::now()) {
        const uint64_t id = order_.begin()->second;
        order_.erase(order_.begin());
        auto it = fns_.find(id);
        std::function<void()> fn = std::move(it->second.fn);
        fns_.erase(it);
        // Timers added while this one runs need no wake: the queue is
        // looked at again before the thread sleeps.
        wakeAt_ = SteadyTime::min();
        l.unlock();
        fn();
        fn = nullptr;
        l.lock();
        continue;
      }
      const SteadyTime until = order_.empty() ? SteadyTime::max() : order_.begin()->first;
      wakeAt_ = until;
      // An earlier timer moves wakeAt_ and tells the thread.
      if (until == SteadyTime::max()) {
        cv_.wait(l, stop, [&] { return wakeAt_ != until; });
      } else {
        cv_.wait_until(l, stop, until, [&] { return wakeAt_ != until; });
      }
    }
  }

 private:
  struct Entry {
    SteadyTime at;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_ = 1;
  // The thread sleeps until this moment (max: until told; min: it is awake).
  SteadyTime wakeAt_ = SteadyTime::max();
  std::map<uint64_t, Entry> fns_;
  std::set<std::pair<SteadyTime, uint64_t>> order_;
};

TimerThread& systemTimers() {
  static TimerThread* t = new TimerThread();
  return *t;
}

class RealClock final : public Clock {
 public:
  RealClock() : thread_([](std::stop_token st) { systemTimers().Run(st); }) {}
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override {
    if (ctx.WaitFor(d)) return ctx.Err();
    return {};
  }
  uint64_t AddTimer(SteadyTime at, std::function<void()> fn) override {
    return systemTimers().Add(at, std::move(fn));
  }
  bool StopTimer(uint64_t id) override { return systemTimers().Stop(id); }

  // A realtime timer armed far ahead with TFD_TIMER_CANCEL_ON_SET is
  // cancelled, and its descriptor made readable, when the clock is set or
  // the machine resumes; the context's end is heard through an eventfd.
  Error WaitWallClockStep(const Context& ctx, Duration bound) override {
    UniqueFd step(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    itimerspec far{};
    timespec now{};
    if (!step || clock_gettime(CLOCK_REALTIME, &now) != 0) return Sleep(ctx, bound);
    far.it_value.tv_sec = now.tv_sec + 10LL * 365 * 24 * 3600;
    if (timerfd_settime(step.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) != 0) {
      return Sleep(ctx, bound);
    }
    auto ended = std::make_shared<UniqueFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!*ended) return Sleep(ctx, bound);
    DoneRegistration heard = ctx.OnDone([ended] {
      const uint64_t one = 1;
      (void)!::write(ended->get(), &one, sizeof one);
    });
    const SteadyTime until = Steady() + bound;
    pollfd fds[2] = {{step.get(), POLLIN, 0}, {ended->get(), POLLIN, 0}};
    while (!ctx.Done()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady()).count();
      if (left <= 0) break;
      const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n > 0) break;
      // A failing poll must not turn the caller's watch into a busy loop.
      if (n < 0 && errno != EINTR) return Sleep(ctx, std::chrono::duration_cast<Duration>(until - Steady()));
    }
    if (ctx.Done()) return ctx.Err();
    return {};
  }
  bool HearsWallClockSteps() const override { return true; }

 private:
  std::jthread thread_;  // stopped and joined at exit
};

}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

uint64_t Clock::AddTimer(SteadyTime at, std::function<void()> fn) {
  SystemClock();  // its owner runs the timer thread
  return systemTimers().Add(std::chrono::steady_clock::now() + (at - Steady()), std::move(fn));
}

bool Clock::StopTimer(uint64_t id) {
  return systemTimers().Stop(id);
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

uint64_t FakeClock::AddTimer(SteadyTime at, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    id = nextTimer_++;
    if (at > steady_) {
      timers_.emplace(id, Timer{at, std::move(fn)});
      return id;
    }
  }
  fn();
  return id;
}

bool FakeClock::StopTimer(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  return timers_.erase(id) > 0;
}

int FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(timers_.size());
}

void FakeClock::Advance(Duration d) {
  std::vector<std::pair<SteadyTime, std::function<void()>>> due;
  {
    std::lock_guard<std::mutex> l(mu_);
    wall_ += std::chrono::duration_cast<SysTime::duration>(d);
    steady_ += d;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.at <= steady_) {
        due.emplace_back(it->second.at, std::move(it->second.fn));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  cv_.notify_all();
  // In the order they came due; timers of the same time in the order added.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [at, fn] : due) fn();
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
