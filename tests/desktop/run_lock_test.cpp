/*
 * Drives a lock with one holder at a time on a fake clock, so that a wait of five seconds costs
 * next to no real time. Fixture joins the lock to Runs, whose epoch and draining mark it reaches
 * only through a callback. drive() runs the blocking call on a second thread while the test thread
 * moves time in 50 ms ticks. CountingClock keeps the two in step: time moves only after the call
 * has begun another sleep, so waits measured through drive() are exact and can be compared with
 * ==.
 */
#include "desktop/run_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "desktop/connect_failure.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// The connection runs' epoch and draining mark under their own mutex, as App
// keeps them.
struct Runs {
  std::mutex mu;
  uint64_t epoch = 7;
  bool draining = false;

  // fn runs with mu held, so it sees epoch and draining as one state and may change the mark
  // through the reference. It must not call drainingNow(), because std::mutex is not recursive.
  // The callback keeps a pointer to this object, which must therefore outlive the lock using it.
  RunStateAccess access() {
    return [this](const std::function<void(uint64_t, bool&)>& fn) {
      std::lock_guard l(mu);
      fn(epoch, draining);
    };
  }
  bool drainingNow() {
    std::lock_guard l(mu);
    return draining;
  }
};

// A fake clock that counts the sleeps begun, so that a driver knows the
// previous sleep is over before it moves time again.
class CountingClock : public base::Clock {
 public:
  base::SysTime Now() const override { return fake.Now(); }
  base::SteadyTime Steady() const override { return fake.Steady(); }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    {
      // The count has its own short scope: held across the sleep, the mutex would block Entered()
      // on the driving thread, and time would never move.
      std::lock_guard l(mu_);
      ++entered_;
    }
    return fake.Sleep(ctx, d);
  }
  uint64_t AddTimer(base::SteadyTime at, std::function<void()> fn) override {
    return fake.AddTimer(at, std::move(fn));
  }
  bool StopTimer(uint64_t id) override { return fake.StopTimer(id); }
  int Entered() {
    std::lock_guard l(mu_);
    return entered_;
  }

  base::FakeClock fake;

 private:
  std::mutex mu_;
  int entered_ = 0;
};

struct Fixture {
  // The order of members matters: the lock is built from clock and runs, so it comes after them
  // and is destroyed before them.
  CountingClock clock;
  Runs runs;
  RunLock lock{RunLockOptions{&clock, runs.access()}};
  base::Duration advanced{};

  // Runs call on a thread of its own and moves the fake clock one tick at a
  // time while it sleeps, until it returns; `beforeTick` may change the world
  // before each tick.
  template <class F>
  auto drive(F call, const std::function<void(int tick)>& beforeTick = {}) {
    int tick = 0;
    // Sleeps of an earlier drive() on the same fixture are subtracted, so a second call starts
    // again from tick 0.
    const int base = clock.Entered();  // counted before the call can sleep
    auto fut = std::async(std::launch::async, std::move(call));
    while (fut.wait_for(0s) != std::future_status::ready) {
      // Both checks are needed. The count shows that a new sleep has begun and not just that the
      // last one is still waking up; since it rises before fake.Sleep is entered, AwaitSleepers
      // then confirms the sleeper is there. If either fails, the loop goes round and looks again
      // whether the call has returned.
      if (clock.Entered() - base < tick + 1 || !clock.fake.AwaitSleepers(1, 20ms)) {
        std::this_thread::yield();
        continue;
      }
      // tick is the number of advances already made, so beforeTick(0) runs at 0 ms and
      // beforeTick(3) at 150 ms.
      if (beforeTick) beforeTick(tick);
      ++tick;
      clock.fake.Advance(50ms);
      advanced += 50ms;
    }
    return fut.get();
  }
};

std::string kindOf(const base::Error& e) {
  const UserError* u = base::As<UserError>(e);
  return u ? u->Kind : "";
}

// The epoch 1 differs from the 7 in Runs, but it plays no part when nobody holds the lock.
TEST(RunLock, FreeLockIsTakenAtOnceEvenWithAStaleEpoch) {
  Fixture f;
  auto got = f.lock.Lock(base::Background(), /*epoch=*/1, /*userStarted=*/false, /*ladderEnded=*/false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(f.lock.Held());
  got->Release();
  EXPECT_FALSE(f.lock.Held());
}

TEST(RunLock, HeldLockRefusesAtOnceUnlessTheHolderIsOnItsWayOut) {
  struct Case {
    const char* name;
    bool userStarted;
    bool ladderEnded;
    bool draining;
    uint64_t epoch;
    const base::Error* want;
  };
  // In the first two rows one half of the permission to wait is missing: a user-started connect
  // needs the ladder ended or a draining run, and draining alone does not help a connect the user
  // did not start. The third row may wait, but its epoch 8 does not match 7.
  const Case cases[] = {
      {"recovery switch holds it, user taps connect", true, false, false, 7, &ErrConnectRunBusy},
      {"draining stop counts only for a user-started connect", false, false, true, 7, &ErrConnectRunBusy},
      {"epoch already moved", true, true, false, 8, &ErrConnectRunCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.runs.draining = c.draining;
    auto holder = f.lock.TryLock();
    ASSERT_TRUE(holder);
    auto got = f.lock.Lock(base::Background(), c.epoch, c.userStarted, c.ladderEnded);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
    // No sleep was begun, so the refusal came without a wait. A refused call also leaves the
    // draining mark as it found it.
    EXPECT_EQ(f.clock.Entered(), 0);
    EXPECT_EQ(f.runs.drainingNow(), c.draining);
  }
  EXPECT_EQ(kindOf(ErrConnectRunBusy), "service_unavailable");
  EXPECT_EQ(ErrConnectRunBusy.Text(), "connection already in progress");
  EXPECT_EQ(kindOf(ErrConnectRunCancelled), "cancelled");
  EXPECT_EQ(ErrConnectRunCancelled.Text(), "connection cancelled by disconnect");
}

TEST(RunLock, UserConnectTakesTheLockOfADrainingRunReleasedOnAnotherThread) {
  Fixture f;
  f.runs.draining = true;
  auto holder = f.lock.TryLock();
  ASSERT_TRUE(holder);
  // The stopped run ends on a thread of its own and gives the lock back there.
  std::promise<void> releaseNow;
  // The guard moves into the thread, so what stays in holder owns nothing and its destructor
  // cannot release the lock a second time.
  std::thread run([g = std::move(*holder), go = releaseNow.get_future()]() mutable {
    go.wait();
    g.Release();
  });
  auto got = f.drive([&] { return f.lock.Lock(base::Background(), 7, true, false); }, [&](int tick) {
    if (tick != 3) return;
    releaseNow.set_value();
    // Wait until the holder's thread has let go before the next tick.
    while (f.lock.Held()) std::this_thread::yield();
  });
  run.join();
  ASSERT_TRUE(got) << got.error().Text();
  // Ticks 0 to 2 bring 150 ms, the release happens before the fourth advance, and that advance
  // makes 200 ms.
  EXPECT_EQ(f.advanced, 200ms);  // taken on the first tick after the release
  // Taking the lock over clears the draining mark, so the new run does not inherit it.
  EXPECT_FALSE(f.runs.drainingNow());
  EXPECT_TRUE(f.lock.Held());
}

TEST(RunLock, WaitEndsWhenTheEpochMovesOrAfterFiveSeconds) {
  struct Case {
    const char* name;
    int moveEpochAtTick;  // -1: never
    const base::Error* want;
    base::Duration waited;
  };
  // The epoch moves before tick 2, at 100 ms, and the waiter sees it after the next advance, at
  // 150 ms. With no change at all the wait lasts 100 ticks of 50 ms.
  const Case cases[] = {
      {"disconnect during the wait: cancelled at the next tick", 2, &ErrConnectRunCancelled, 150ms},
      {"holder never lets go", -1, &ErrConnectRunBusy, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto holder = f.lock.TryLock();
    auto got = f.drive([&] { return f.lock.Lock(base::Background(), 7, true, true); }, [&](int tick) {
      if (tick != c.moveEpochAtTick) return;
      std::lock_guard l(f.runs.mu);
      ++f.runs.epoch;
    });
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
    EXPECT_EQ(f.advanced, c.waited);
  }
}

TEST(RunLock, EndedContextEndsTheWaitWithItsError) {
  Fixture f;
  auto holder = f.lock.TryLock();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto fut = std::async(std::launch::async, [&, c = ctx] { return f.lock.Lock(c, 7, true, true); });
  // Cancelling only once the call sleeps makes sure that the wait itself is ended; time never
  // moves here.
  ASSERT_TRUE(f.clock.fake.AwaitSleepers(1));
  cancel();
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

TEST(RunLock, PollLockGetsALockFreedMidwayAndGivesUpAtItsLimit) {
  Fixture f;
  auto holder = f.lock.TryLock();
  auto got = f.drive([&] { return f.lock.PollLock(base::Background(), 10s); }, [&](int tick) {
    if (tick == 4) holder->Release();
  });
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(f.advanced, 250ms);

  // advanced adds up over drive() calls, so it is reset first. The second poll meets a held lock
  // because got still owns it.
  f.advanced = {};
  EXPECT_FALSE(f.drive([&] { return f.lock.PollLock(base::Background(), 1s); }).has_value());
  EXPECT_EQ(f.advanced, 1s);
}

TEST(RunLock, GuardGivesTheLockBackOnceWhenMovedAndDestroyed) {
  Fixture f;
  {
    auto g = f.lock.TryLock();
    ASSERT_TRUE(g);
    // The move leaves g without ownership, and the lock stays taken until moved goes out of scope
    // at the end of the block.
    RunLockGuard moved = std::move(*g);
    EXPECT_FALSE(g->Owns());
    EXPECT_FALSE(f.lock.TryLock());
    g.reset();  // the moved-from guard releases nothing
    EXPECT_TRUE(f.lock.Held());
  }
  EXPECT_FALSE(f.lock.Held());
}

}  // namespace
}  // namespace tavro::desktop
