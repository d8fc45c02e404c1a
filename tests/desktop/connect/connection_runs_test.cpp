// The connection runs alone, on a fake clock and a folder of their own: the
// epoch that a cancel advances, the registration of the current run, the
// user's intent and its marker file, the network-block answer, the control
// tasks and the lock order between the run lock, autoMu and controlMu.
#include "desktop/connect/connection_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "desktop/app_error.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// The members that the options use are declared before runs, so they exist when it is built and
// outlive it. The counters are atomic because one test calls into the runs from a second thread.
struct Runs {
  base::FakeClock clock;
  test::TempDir dir;
  std::atomic<int> userStarts{0};
  std::atomic<int> polls{0};
  std::atomic<bool> blocked{false};
  std::atomic<int> queries{0};
  std::vector<std::string> logs;
  std::atomic<int> releases{0};
  base::Error releaseErr;
  ConnectionRuns runs{ConnectionRunsOptions{
      .clock = &clock,
      .dataDir = dir.path(),
      .diagnosticLog = [this](const std::string& line) { logs.push_back(line); },
      .userRunStarted = [this] { ++userStarts; },
      .hostNetwork = [] { return true; },
      .networkBlockQuery =
          [this](const base::Context&) {
            ++queries;
            return blocked.load();
          },
      .lockPolled = [this] { ++polls; },
      .releaseBlock =
          [this](const base::Context&) {
            ++releases;
            return releaseErr;
          },
  }};
  // The name has to match the file that the runs keep in dataDir, as the tests both look for it
  // and write it themselves.
  std::string marker() const { return dir.File("user-disconnected"); }
};

TEST(ConnectionRunsComponent, ACancelAdvancesTheEpochAndReachesTheRunningRun) {
  Runs f;
  // Kept from before the cancel, to serve as the stale epoch further down.
  const uint64_t e0 = f.runs.Epoch();
  auto run = f.runs.Begin(base::Background(), true, e0);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(f.userStarts.load(), 1);
  EXPECT_TRUE(f.runs.RunRegistered());
  EXPECT_FALSE(f.runs.StoppedRunDraining());

  f.runs.CancelAll();
  EXPECT_EQ(f.runs.Epoch(), e0 + 1);
  EXPECT_TRUE(run->ctx.Done()) << "the cancel reaches the running run";
  // The run is cancelled but has not called finish, so it stays registered and counts as draining
  // until then.
  EXPECT_TRUE(f.runs.StoppedRunDraining());
  EXPECT_TRUE(f.runs.UserDisconnected());
  EXPECT_TRUE(base::FileExists(f.marker()));

  // The old epoch is refused, and so is a run the user did not start while
  // the user is disconnected; the context's epoch wins over the argument.
  struct Case {
    const char* name;
    base::Context ctx;
    bool userStarted;
    uint64_t epoch;
  } refused[] = {
      {"a stale epoch", base::Background(), true, e0},
      {"not the user's while disconnected", base::Background(), false, e0 + 1},
      {"a stale epoch carried by the context", base::WithValue(base::Background(), connectionEpochKey, e0), true,
       e0 + 1},
  };
  // The current epoch is now e0 + 1. The second row passes it and is refused for the user's intent
  // alone; the third passes it too, but its context still carries e0.
  for (const auto& c : refused) {
    auto r = f.runs.Begin(c.ctx, c.userStarted, c.epoch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(HasAppErrorKind(r.error(), "cancelled")) << c.name << ": " << r.error().Text();
  }
  run->finish();
  EXPECT_FALSE(f.runs.RunRegistered());
}

TEST(ConnectionRunsComponent, AFinishClearsOnlyItsOwnRun) {
  Runs f;
  auto first = f.runs.Begin(base::Background(), true, f.runs.Epoch());
  // No cancel came between the two, so both begin on the same epoch and the second takes over the
  // registration.
  auto second = f.runs.Begin(base::Background(), true, f.runs.Epoch());
  ASSERT_TRUE(first && second);
  // A finish ends its own context as well, but must leave the registration alone when a newer run
  // holds it.
  first->finish();
  EXPECT_TRUE(first->ctx.Done());
  EXPECT_FALSE(second->ctx.Done());
  EXPECT_TRUE(f.runs.RunRegistered()) << "the older run's finish leaves the newer one registered";
  f.runs.CancelAll();
  EXPECT_TRUE(second->ctx.Done()) << "the cancel reaches the newer run";
  second->finish();
  second->finish();  // a second finish does nothing
  EXPECT_FALSE(f.runs.RunRegistered());
}

TEST(ConnectionRunsComponent, AUserStartedRunEndsTheDisconnectIntent) {
  Runs f;
  f.runs.CancelAll();
  f.runs.SetTrafficExceeded(true);
  ASSERT_TRUE(base::FileExists(f.marker()));
  // A later process finds the intent in the folder.
  EXPECT_TRUE(ConnectionRuns(ConnectionRunsOptions{.clock = &f.clock, .dataDir = f.dir.path()}).UserDisconnected());

  // The epoch is read again here because CancelAll advanced it; one saved earlier would be refused
  // as stale.
  auto run = f.runs.Begin(base::Background(), true, f.runs.Epoch());
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_FALSE(f.runs.UserDisconnected());
  EXPECT_FALSE(base::FileExists(f.marker()));
  EXPECT_FALSE(f.runs.TrafficExceeded()) << "a connect intent clears the traffic mark";
  EXPECT_TRUE(f.logs.empty());
  run->finish();

  // The marker alone (left by an earlier run) counts as the intent.
  ASSERT_FALSE(base::WriteFileInPlace(f.marker(), "user\n", 0600));
  // The run above cleared the intent, so this answer can come only from the file, which is looked
  // at again without a restart.
  EXPECT_TRUE(f.runs.UserDisconnected());
  EXPECT_FALSE(f.runs.Begin(base::Background(), false, f.runs.Epoch()));
}

TEST(ConnectionRunsComponent, AWaitingConnectTakesTheLockWhenTheStoppedRunDrains) {
  Runs f;
  auto run = f.runs.Begin(base::Background(), true, f.runs.Epoch());
  ASSERT_TRUE(run);
  // Takes the run lock directly, so that the waiter below finds it held and has to poll.
  ASSERT_TRUE(f.runs.TryHold());
  EXPECT_FALSE(f.runs.TryHold()) << "the lock is held";
  f.runs.CancelAll();
  // Read after the cancel, since the waiter would otherwise carry the stopped run's epoch.
  const uint64_t epoch = f.runs.Epoch();

  // A person's connect waits (on the fake clock) while the stopped run drains.
  auto waiter = std::async(std::launch::async,
                           [&] { return f.runs.LockForConnect(base::Background(), epoch, true, false); });
  // The clock may move only once the waiter sleeps on it; an earlier advance could pass before the
  // sleep began and leave the waiter asleep for good.
  ASSERT_TRUE(f.clock.AwaitSleepers(1, 10s));
  EXPECT_GE(f.polls.load(), 1);
  // The run finishes and the lock is released before the clock moves, so the waiter's next poll
  // finds both done.
  run->finish();
  f.runs.ReleaseHeld();
  f.clock.Advance(50ms);
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Owns());
  EXPECT_FALSE(f.runs.StoppedRunDraining()) << "the waiter that takes the lock clears the mark";

  // A connect that may not wait is turned away at once.
  auto busy = f.runs.LockForConnect(base::Background(), epoch, false, false);
  // The guard in got still owns the lock, and the third argument is now false, so this call is
  // refused instead of sleeping on a clock that nobody advances.
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrConnectRunBusy)) << busy.error().Text();
}

TEST(ConnectionRunsComponent, WorkUnderAutoMuMayTakeControlMu) {
  // The lock order: autoMu before controlMu, so what runs under autoMu may
  // read and write the intent; a publish sees the epoch it was given.
  Runs f;
  const uint64_t epoch = f.runs.Epoch();
  // The callback runs with autoMu held, and the calls inside it take controlMu. Code that took the
  // two the other way round could deadlock against this path.
  f.runs.WithManualChoice([&](ManualChoice& m) {
    m.failures = 2;
    f.runs.SetTrafficExceeded(true);
    EXPECT_FALSE(f.runs.UserDisconnected());
  });
  // A second call reads the value back, to show that the callback edits the stored choice and not
  // a copy.
  int failures = 0;
  f.runs.WithManualChoice([&](ManualChoice& m) { failures = m.failures; });
  EXPECT_EQ(failures, 2);
  EXPECT_TRUE(f.runs.TrafficExceeded());

  int published = 0;
  EXPECT_TRUE(f.runs.PublishIfCurrent(base::Background(), epoch, [&] {
    ++published;
    EXPECT_FALSE(f.runs.UserDisconnected());
  }));
  f.runs.CancelAll();
  EXPECT_FALSE(f.runs.PublishIfCurrent(base::Background(), epoch, [&] { ++published; })) << "the epoch moved";
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  // The epoch is current this time, so the cancelled context is the only reason to refuse. Of the
  // three publishes only the first ran its callback.
  EXPECT_FALSE(f.runs.PublishIfCurrent(done, f.runs.Epoch(), [&] { ++published; }));
  EXPECT_EQ(published, 1);
}

TEST(ConnectionRunsComponent, TheNetworkBlockAnswerIsFreshForThreeSecondsAndAReleaseDropsIt) {
  Runs f;
  const auto ctx = base::Background();
  f.blocked = true;
  EXPECT_TRUE(f.runs.NetworkBlocking(ctx));
  f.blocked = false;
  // At 2900 ms the old answer still stands although the daemon's has changed. The next 100 ms make
  // exactly 3000 ms, and by then the answer is already stale.
  f.clock.Advance(2900ms);
  EXPECT_TRUE(f.runs.NetworkBlocking(ctx)) << "still fresh";
  EXPECT_EQ(f.queries.load(), 1);
  f.clock.Advance(100ms);
  EXPECT_FALSE(f.runs.NetworkBlocking(ctx)) << "asked again after 3 s";
  EXPECT_EQ(f.queries.load(), 2);

  f.blocked = true;
  // Makes the last answer stale, so the third query caches "blocked". The release has to drop
  // that, or the next call would still say blocked at the same instant.
  f.clock.Advance(3s);
  EXPECT_TRUE(f.runs.NetworkBlocking(ctx));
  f.runs.MarkNetworkBlockReleased();
  f.blocked = false;
  EXPECT_FALSE(f.runs.NetworkBlocking(ctx));
  EXPECT_EQ(f.queries.load(), 4) << "the release dropped the cached answer";
  // Forgetting the answer forces a query as well, the fifth, with the clock standing still.
  f.runs.ForgetNetworkBlockAnswer();
  EXPECT_FALSE(f.runs.NetworkBlocking(ctx));
  EXPECT_EQ(f.queries.load(), 5);
}

TEST(ConnectionRunsComponent, OnlyAReleaseTheDaemonAcceptedEndsTheBlock) {
  Runs f;
  const auto ctx = base::Background();
  f.blocked = true;
  ASSERT_TRUE(f.runs.NetworkBlocking(ctx));
  // The daemon's state changes while the cached answer still says blocked, so the answer shows
  // whether a release dropped the cache.
  f.blocked = false;
  f.releaseErr = base::Error::New("daemon refused");
  // The release returns an error, so true means that it was refused.
  EXPECT_TRUE(f.runs.ReleaseNetworkBlock(ctx));
  EXPECT_TRUE(f.runs.NetworkBlocking(ctx)) << "a refused release leaves the answer as it was";
  EXPECT_EQ(f.queries.load(), 1);

  f.releaseErr = {};
  EXPECT_FALSE(f.runs.ReleaseNetworkBlock(ctx));
  // Both calls reached the daemon, the refused one included.
  EXPECT_EQ(f.releases.load(), 2);
  EXPECT_FALSE(f.runs.NetworkBlocking(ctx));
  EXPECT_EQ(f.queries.load(), 2) << "asked afresh after the release";

  // These options have no releaseBlock hook, so the release has to report an error and not a
  // success.
  ConnectionRuns alone{ConnectionRunsOptions{.clock = &f.clock, .dataDir = f.dir.path()}};
  EXPECT_TRUE(alone.ReleaseNetworkBlock(ctx)) << "without a daemon nothing is released";
}

TEST(ConnectionRunsComponent, ControlTasksRunWithTheirDeadlineAndAreDrainedAtShutdown) {
  // Held by pointer so that the test can run the destructor itself, after the explicit shutdown.
  auto f = std::make_unique<Runs>();
  std::atomic<int> ran{0};
  f->runs.RunControlTask(15s, [&](const base::Context&) { ++ran; });
  f->runs.WaitControlTasks();
  EXPECT_EQ(ran.load(), 0) << "dropped before the control tasks are open";

  f->runs.OpenControlTasks();
  std::atomic<bool> deadlineSeen{false};
  f->runs.RunControlTask(15s, [&](const base::Context& ctx) {
    const auto left = ctx.Remaining();
    // An exact comparison works because the fake clock does not move between the start of the task
    // and this read.
    deadlineSeen = left && *left == 15s;
    ++ran;
  });
  f->runs.WaitControlTasks();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(deadlineSeen.load()) << "the deadline is on the runs' clock";

  // A running task is cancelled by the shutdown, which waits for it.
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  f->runs.RunControlTask(1h, [&](const base::Context& ctx) {
    started = true;
    // WaitFor returns true once the context is cancelled. The clock stands still, so neither the
    // task's own hour nor this wait runs out, and only the shutdown can end the loop.
    while (!ctx.WaitFor(1h)) {
    }
    ended = true;
  });
  // The task must be running before the shutdown begins; one that never started would leave ended
  // false.
  ASSERT_TRUE(test::Eventually([&] { return started.load(); }));
  f->runs.ShutdownControlTasks();
  EXPECT_TRUE(ended.load()) << "the shutdown returns only after the task ended";

  f->runs.RunControlTask(15s, [&](const base::Context&) { ++ran; });
  f->runs.WaitControlTasks();
  EXPECT_EQ(ran.load(), 1) << "no task after the shutdown";
  // The run is the user's own and its epoch is current, so the shutdown is what refuses it.
  auto run = f->runs.Begin(base::Background(), true, f->runs.Epoch());
  ASSERT_FALSE(run);
  EXPECT_TRUE(HasAppErrorKind(run.error(), "cancelled")) << "nor a run";
  f.reset();  // a second shutdown, by the destructor, does nothing
}

}  // namespace
}  // namespace tavro::desktop
