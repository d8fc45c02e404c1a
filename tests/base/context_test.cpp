#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "base/clock.h"
#include "base/latest_value.h"
#include "base/task_group.h"

namespace tavro::base {
namespace {

using namespace std::chrono_literals;

const ContextKey<int> kNumber("number");
const ContextKey<std::string> kName("name");

TEST(Context, CancelPropagatesToChildrenAndKeepsValues) {
  auto [parent, cancel] = WithCancel(Background());
  Context withValue = WithValue(parent, kNumber, 5);
  auto [child, childCancel] = WithTimeout(withValue, 10s);
  Context detached = WithoutCancel(child);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done()) << "children are cancelled synchronously";
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  ASSERT_NE(child.Value(kNumber), nullptr);
  EXPECT_EQ(*child.Value(kNumber), 5);
  EXPECT_EQ(child.Value(kName), nullptr);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kNumber), 5);
  EXPECT_FALSE(detached.Deadline().has_value());
  childCancel();
}

TEST(Context, ChildStillHearsOfCancelAndDeadlineWhenItsParentsHandlesAreGone) {
  auto [root, cancelRoot] = WithCancel(Background());
  Context grandchild;
  {
    auto [mid, cancelMid] = WithCancel(root);
    grandchild = WithCancel(mid).ctx;
  }
  cancelRoot();
  EXPECT_TRUE(grandchild.Done());
  Context underTimeout = WithCancel(WithTimeout(Background(), 20ms).ctx).ctx;
  EXPECT_TRUE(underTimeout.WaitFor(10s));
  EXPECT_TRUE(Is(underTimeout.Err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlineFiresAndChildTakesTheEarlierDeadline) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ScopedCancel sc(cancel);
  auto [child, c2] = WithTimeout(ctx, 10s);
  ScopedCancel sc2(c2);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(2s));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  auto [past, c3] = WithTimeout(Background(), -1ms);
  EXPECT_TRUE(past.Done());
  c3();
}

TEST(Context, CancelCauseAndOnDone) {
  const Error cause = Error::New("tunnel closed");
  auto [ctx, cancel] = WithCancelCause(Background());
  std::atomic<int> calls{0};
  auto reg = ctx.OnDone([&] { calls++; });
  auto removed = ctx.OnDone([&] { calls += 100; });
  EXPECT_TRUE(removed.Stop());
  cancel(cause);
  reg.Stop();  // waits for the callback once it was dispatched
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_TRUE(Is(ctx.Cause(), cause));
  // Registering on a finished context runs at once (on the callback thread).
  std::atomic<bool> late{false};
  auto r2 = ctx.OnDone([&] { late = true; });
  r2.Stop();
  EXPECT_TRUE(late.load());
  // A registration that outlives a context which was never done stops at once.
  DoneRegistration orphan;
  {
    auto [gone, unused] = WithCancel(Background());
    orphan = gone.OnDone([&] { calls += 1000; });
  }
  EXPECT_FALSE(orphan.Stop());
  EXPECT_EQ(calls.load(), 1);
}

// Deadlines of a fake clock fire on Advance, with no real time passing.
TEST(Context, DeadlineOnAFakeClockFiresOnAdvance) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 30s, clock);
  ScopedCancel sc(cancel);
  auto [child, c2] = WithCancel(ctx);
  ScopedCancel sc2(c2);
  auto [later, c3] = WithTimeout(ctx, 1h, clock);  // the parent's earlier deadline holds
  ScopedCancel sc3(c3);
  auto [sooner, c4] = WithTimeout(ctx, 10s, clock);
  ScopedCancel sc4(c4);
  EXPECT_EQ(ctx.DeadlineClock(), &clock);
  EXPECT_EQ(later.Deadline(), ctx.Deadline());
  EXPECT_EQ(ctx.Remaining(), Duration(30s));
  EXPECT_EQ(clock.PendingTimers(), 2);

  std::atomic<bool> heard{false};
  DoneRegistration reg = ctx.OnDone([&] { heard = true; });
  std::thread sleeper([&, ctx = ctx] { EXPECT_TRUE(Is(SleepFor(ctx, clock, 24h), ErrDeadlineExceeded)); });
  ASSERT_TRUE(clock.AwaitSleepers(1));

  clock.Advance(10s);
  EXPECT_TRUE(Is(sooner.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Remaining(), Duration(20s));
  clock.Advance(19s);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(later.Done());
  clock.Advance(1s);
  // Advance returns with the deadline fired: nothing is waited for in real time.
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(later.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(clock.PendingTimers(), 0);
  sleeper.join();
  reg.Stop();  // waits for the callback, which was handed over when the deadline fired
  EXPECT_TRUE(heard.load());

  // A deadline already passed ends the context at once; a cancelled one
  // leaves no timer behind; the system clock's deadlines are not moved.
  auto [past, c5] = WithDeadline(Background(), clock.Steady(), clock);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  c5();
  auto [dropped, c6] = WithTimeout(Background(), 1s, clock);
  EXPECT_EQ(clock.PendingTimers(), 1);
  c6();
  EXPECT_EQ(clock.PendingTimers(), 0);
  EXPECT_TRUE(Is(dropped.Err(), ErrCanceled));
  auto [real, c7] = WithTimeout(Background(), 1h);
  ScopedCancel sc7(c7);
  clock.Advance(2h);
  EXPECT_FALSE(real.Done());
  EXPECT_EQ(real.DeadlineClock(), &SystemClock());
}

// A clock whose time moves but whose timers have not run yet: the window in
// which a wait that timed out by the deadline returns before the context is
// marked done.
class LateTimerClock : public Clock {
 public:
  SysTime Now() const override { return SysTime{} + std::chrono::duration_cast<SysTime::duration>(now_.load()); }
  SteadyTime Steady() const override { return SteadyTime{} + now_.load(); }
  Error Sleep(const Context&, Duration) override { return {}; }
  uint64_t AddTimer(SteadyTime, std::function<void()>) override { return 1; }
  bool StopTimer(uint64_t) override { return true; }
  std::atomic<Duration> now_{Duration::zero()};
};

TEST(Context, ExpiredAtTheDeadlineBeforeTheTimerRuns) {
  LateTimerClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  ScopedCancel sc(cancel);
  auto [child, c2] = WithCancel(ctx);
  ScopedCancel sc2(c2);
  EXPECT_FALSE(ctx.Expired());
  EXPECT_FALSE(Background().Expired());
  clock.now_ = Duration(5s);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Expired());
  EXPECT_TRUE(child.Expired());

  auto [cancelled, c3] = WithCancel(Background());
  c3();
  EXPECT_TRUE(cancelled.Expired());
}

// The system clock's wait for a wall-clock step ends at its bound when the
// clock is left alone, and at once when the context ends meanwhile. (A step
// itself needs the right to set the clock.)
TEST(SystemClock, WallClockStepWaitEndsAtItsBoundOrWhenTheContextEnds) {
  Clock& clock = SystemClock();
  EXPECT_TRUE(clock.HearsWallClockSteps());
  const SteadyTime t0 = clock.Steady();
  EXPECT_FALSE(clock.WaitWallClockStep(Background(), 30ms));
  EXPECT_GE(clock.Steady() - t0, 30ms);

  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] { c(); });
  EXPECT_TRUE(Is(clock.WaitWallClockStep(ctx, 1h), ErrCanceled));

  FakeClock fake;
  EXPECT_FALSE(fake.HearsWallClockSteps());
}

TEST(FakeClock, TimersFireInOrderOnAdvanceAndStop) {
  FakeClock clock;
  std::vector<int> fired;
  clock.AddTimer(clock.Steady() + 2s, [&] { fired.push_back(2); });
  const uint64_t stopped = clock.AddTimer(clock.Steady() + 1s, [&] { fired.push_back(-1); });
  clock.AddTimer(clock.Steady() + 1s, [&] { fired.push_back(1); });
  clock.AddTimer(clock.Steady() + 3s, [&] { fired.push_back(3); });
  EXPECT_TRUE(clock.StopTimer(stopped));
  EXPECT_FALSE(clock.StopTimer(stopped));
  clock.Advance(2s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  clock.AddTimer(clock.Steady(), [&] { fired.push_back(0); });  // due: at once
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 0}));
  clock.Advance(1s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 0, 3}));
}

// The real clock's timer thread: an earlier timer wakes it from a longer
// sleep, a stopped timer never runs (the first or a later one), and a timer
// added by a running timer still fires.
TEST(SystemClockTimers, EarlierTimersWakeTheThreadAndStoppedOnesNeverRun) {
  Clock& clock = SystemClock();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    fired.push_back(std::move(what));
    cv.notify_all();
  };
  auto waitFor = [&](size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return fired.size() >= n; });
  };
  const uint64_t far = clock.AddTimer(clock.Steady() + 1h, [&] { note("far"); });
  clock.AddTimer(clock.Steady() + 20ms, [&] {
    note("near");
    clock.AddTimer(clock.Steady() + 10ms, [&] { note("chained"); });
  });
  ASSERT_TRUE(waitFor(2));
  // The earliest one stopped while the thread sleeps toward it; then one
  // stopped behind a live one.
  const uint64_t first = clock.AddTimer(clock.Steady() + 1s, [&] { note("stopped-first"); });
  const uint64_t later = clock.AddTimer(clock.Steady() + 2s, [&] { note("stopped-later"); });
  clock.AddTimer(clock.Steady() + 1500ms, [&] { note("live"); });
  clock.AddTimer(clock.Steady() + 2500ms, [&] { note("last"); });
  EXPECT_TRUE(clock.StopTimer(first));
  EXPECT_TRUE(clock.StopTimer(later));
  EXPECT_FALSE(clock.StopTimer(later));
  ASSERT_TRUE(waitFor(4));
  EXPECT_TRUE(clock.StopTimer(far));
  std::lock_guard l(mu);
  EXPECT_EQ(fired, (std::vector<std::string>{"near", "chained", "live", "last"}));
}

TEST(FakeClock, SleepWakesOnAdvanceOrCancel) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_FALSE(clock.Sleep(Background(), 30s));
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(29s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());

  auto [ctx, cancel] = WithCancel(Background());
  std::thread t2([&, ctx = ctx] { EXPECT_TRUE(Is(clock.Sleep(ctx, 24h), ErrCanceled)); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  cancel();
  t2.join();
}

TEST(TaskGroup, ShutdownCancelsAndJoins) {
  TaskGroup g;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(g.Go([&](const Context& ctx) {
      ctx.Wait();
      ended++;
    }));
  }
  g.Shutdown();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_FALSE(g.Go([](const Context&) {}));
}

TEST(LatestValue, NewestWinsAndCloseReleasesReceivers) {
  LatestValue<int> slot;
  slot.Put(1);
  slot.Put(2);
  EXPECT_EQ(slot.TryTake(), 2);
  EXPECT_EQ(slot.TryTake(), std::nullopt);
  std::thread t([&] { EXPECT_EQ(slot.Take(Background()), std::nullopt); });
  std::this_thread::sleep_for(5ms);
  slot.Close();
  t.join();
}

}  // namespace
}  // namespace tavro::base
