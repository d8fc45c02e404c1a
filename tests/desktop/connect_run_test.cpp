// Connection runs, the user's intent, control tasks, the transition guard
// and the kill-switch hand-off of a whole App.
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "desktop/app_error.h"
#include "desktop/app_fixture.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "base/json.h"
#include "reporting/manager.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/progress_board.h"
#include "desktop/kill_switch.h"
#include "test_support/eventually.h"
#include "desktop/connect/tunnel_attempts.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using daemon_fixture::AppWithDaemon;

std::string kindOf(const base::Error& err) {
  const AppError* e = AsAppError(err);
  return e ? e->Kind : "";
}
std::string messageOf(const base::Error& err) {
  const AppError* e = AsAppError(err);
  return e ? e->Message : "";
}

TEST(ConnectionRuns, BeginRefusesStaleEpochsAutomaticRunsAfterAStopAndEndedContexts) {
  AppWithDaemon env({});
  App& app = env.app();
  const uint64_t before = AppTestPeer::runs(app).Epoch();
  AppTestPeer::cancelConnectionRuns(app);  // the user stops: epoch + 1, intent set
  const uint64_t now = AppTestPeer::runs(app).Epoch();
  ASSERT_EQ(now, before + 1);

  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  struct Case {
    const char* name;
    base::Context ctx;
    bool userStarted;
    uint64_t epoch;
    std::string kind;  // empty: accepted
    std::string message;
  } cases[] = {
      {"stale epoch, user-started", base::Background(), true, before, "cancelled",
       "connection cancelled by disconnect"},
      {"automatic run while disconnected", base::Background(), false, now, "cancelled",
       "connection cancelled by disconnect"},
      {"older epoch in the context wins", base::WithValue(base::Background(), connectionEpochKey, before), true, now,
       "cancelled", "connection cancelled by disconnect"},
      {"ended context", ended, true, now, "cancelled", "cancelled"},
      {"current epoch in the context wins over a stale argument",
       base::WithValue(base::Background(), connectionEpochKey, now), true, before, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = AppTestPeer::runs(app).Begin(c.ctx, c.userStarted, c.epoch);
    if (c.kind.empty()) {
      ASSERT_TRUE(run) << run.error().Text();
      EXPECT_FALSE(AppTestPeer::runs(app).UserDisconnected()) << "a user-started run clears the intent";
      run->finish();
      EXPECT_TRUE(run->ctx.Done());
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(kindOf(run.error()), c.kind);
      EXPECT_EQ(messageOf(run.error()), c.message);
      EXPECT_TRUE(AppTestPeer::runs(app).UserDisconnected()) << "a refusal changes nothing";
    }
  }
}

TEST(ConnectionRuns, TheDisconnectMarkerSurvivesARestartUntilTheUserConnects) {
  AppWithDaemon env({});
  AppTestPeer::cancelConnectionRuns(env.app());
  const std::string marker = env.dir().File("user-disconnected");
  auto text = base::ReadFile(marker);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "user\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  env.Build();  // a restart: the flag starts false, the file stays
  App& app = env.app();
  EXPECT_TRUE(AppTestPeer::runs(app).UserDisconnected());
  auto automatic = AppTestPeer::runs(app).Begin(base::Background(), false, AppTestPeer::runs(app).Epoch());
  ASSERT_FALSE(automatic);
  EXPECT_EQ(kindOf(automatic.error()), "cancelled");

  auto user = AppTestPeer::runs(app).Begin(base::Background(), true, AppTestPeer::runs(app).Epoch());
  ASSERT_TRUE(user) << user.error().Text();
  user->finish();
  EXPECT_FALSE(base::FileExists(marker));
  EXPECT_FALSE(AppTestPeer::runs(app).UserDisconnected());
  EXPECT_EQ(daemon_fixture::CountOf(env.SupportLog(), "intent persistence failed"), 0u);
}

TEST(ConnectionRuns, TwoCancelsRaiseTheEpochByTwoAndOnlyTheFirstFindsARun) {
  AppWithDaemon env({});
  App& app = env.app();
  auto run = AppTestPeer::runs(app).Begin(base::Background(), true, AppTestPeer::runs(app).Epoch());
  ASSERT_TRUE(run);
  const uint64_t e0 = AppTestPeer::runs(app).Epoch();

  AppTestPeer::cancelConnectionRuns(app);
  EXPECT_TRUE(run->ctx.Done());
  ConnectionRuns& runs = AppTestPeer::runs(app);
  EXPECT_TRUE(runs.StoppedRunDraining());
  EXPECT_TRUE(runs.RunRegistered()) << "the run's finish clears its registration, not the stop";
  run->finish();
  run->finish();  // a second finish does nothing
  EXPECT_FALSE(runs.RunRegistered());
  // The next run that begins clears the draining mark, and its finish
  // leaves no run registered.
  auto next = AppTestPeer::runs(app).Begin(base::Background(), true, AppTestPeer::runs(app).Epoch());
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_FALSE(runs.StoppedRunDraining());
  next->finish();
  AppTestPeer::cancelConnectionRuns(app);
  EXPECT_EQ(AppTestPeer::runs(app).Epoch(), e0 + 2);
  EXPECT_FALSE(runs.StoppedRunDraining()) << "no run was registered to drain";
}

TEST(ConnectionRuns, AnOldRunsFinishLeavesTheNewRunRegistered) {
  AppWithDaemon env({});
  App& app = env.app();
  auto first = AppTestPeer::runs(app).Begin(base::Background(), true, AppTestPeer::runs(app).Epoch());
  auto second = AppTestPeer::runs(app).Begin(base::Background(), true, AppTestPeer::runs(app).Epoch());
  ASSERT_TRUE(first && second);
  first->finish();
  AppTestPeer::cancelConnectionRuns(app);
  EXPECT_TRUE(second->ctx.Done()) << "the stop still reached the run that is registered";
  second->finish();
}

TEST(ConnectionRuns, PublishingARecoveredConnectionAfterAStopIsRefused) {
  AppWithDaemon env({});
  App& app = env.app();
  const uint64_t epoch = AppTestPeer::runs(app).Epoch();
  ActiveConnection rec;
  rec.NodeID = "node-1";
  AppTestPeer::cancelConnectionRuns(app);
  EXPECT_FALSE(AppTestPeer::runs(app).PublishIfCurrent(base::Background(), epoch,
                                                       [&] { AppTestPeer::setActiveConnection(app, rec); }));
  EXPECT_FALSE(app.currentActiveConnection());
}

TEST(ConnectRunLock, AUserConnectWaitsForTheStoppedRunAndTakesTheLockItReleasesOnAnotherThread) {
  AppWithDaemon env({});
  App& app = env.app();
  auto held = AppTestPeer::runs(app).LockForConnect(base::Background(), AppTestPeer::runs(app).Epoch(), true, false);
  ASSERT_TRUE(held);
  auto run = AppTestPeer::runs(app).Begin(base::Background(), true, AppTestPeer::runs(app).Epoch());
  ASSERT_TRUE(run);

  // While the run holds the lock, an automatic connect is refused at once.
  auto automatic = AppTestPeer::runs(app).LockForConnect(base::Background(), AppTestPeer::runs(app).Epoch(), false, false);
  ASSERT_FALSE(automatic);
  EXPECT_EQ(kindOf(wrapError(automatic.error())), "service_unavailable");

  AppTestPeer::cancelConnectionRuns(app);  // the user stops; the run drains
  const uint64_t epoch = AppTestPeer::runs(app).Epoch();
  // The draining run ends on a thread of its own once the waiter has begun
  // to poll.
  const int64_t before = env.WaitsBegun();
  std::thread runner([&] {
    (void)test::Eventually([&] { return env.WaitsBegun() != before; });
    run->finish();
    held->Release();
  });
  base::Result<RunLockGuard> next = base::Fail(base::Error::New("not run"));
  env.Driven([&] { next = AppTestPeer::runs(app).LockForConnect(base::Background(), epoch, true, false); }, 50ms);
  runner.join();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(next->Owns());
  EXPECT_FALSE(AppTestPeer::runs(app).StoppedRunDraining()) << "taking the lock clears the draining mark";
}

TEST(ControlTasks, ATaskSeesItsFifteenSecondDeadlineOnTheAppsClock) {
  AppWithDaemon env({});
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  base::Error seen;
  bool ended = false;
  AppTestPeer::runs(env.app()).RunControlTask([&](const base::Context& ctx) {
    {
      std::lock_guard l(mu);
      started = true;
    }
    cv.notify_all();
    ctx.Wait();
    std::lock_guard l(mu);
    seen = ctx.Err();
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return started; }));
  }
  env.clock().Advance(14900ms);
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(ended) << "ended before its deadline";
  }
  env.clock().Advance(100ms);
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return ended; }));
  EXPECT_TRUE(base::Is(seen, base::ErrDeadlineExceeded)) << seen.Text();
}

TEST(ControlTasks, AfterShutdownATaskNeverRuns) {
  AppWithDaemon env({});
  std::atomic<int> ran{0};
  EXPECT_FALSE(env.app().ServiceShutdown());
  for (int i = 0; i < 3; ++i) AppTestPeer::runs(env.app()).RunControlTask([&](const base::Context&) { ++ran; });
  AppTestPeer::runs(env.app()).WaitControlTasks();
  EXPECT_EQ(ran.load(), 0);
  // Nor does a connect: no client would be left to own its tunnel.
  auto run = AppTestPeer::runs(env.app()).Begin(base::Background(), true, AppTestPeer::runs(env.app()).Epoch());
  ASSERT_FALSE(run);
  EXPECT_EQ(AsAppError(run.error())->Kind, "cancelled");
}

TEST(NetworkBlock, TheAnswerIsCachedForThreeSecondsAndAReleaseEmptiesIt) {
  AppWithDaemon env({.scenario = R"({"connectDelayMs": 0})"});
  App& app = env.app();
  std::atomic<int> asked{0};
  AppTestPeer::setNetworkBlockQuery(app, [&](const base::Context&) {
    ++asked;
    return true;
  });
  EXPECT_TRUE(AppTestPeer::runs(app).NetworkBlocking(base::Background()));
  EXPECT_TRUE(AppTestPeer::runs(app).NetworkBlocking(base::Background()));
  EXPECT_EQ(asked.load(), 1);
  env.clock().Advance(3s);
  EXPECT_TRUE(AppTestPeer::runs(app).NetworkBlocking(base::Background()));
  EXPECT_EQ(asked.load(), 2);
  ASSERT_FALSE(AppTestPeer::runs(app).ReleaseNetworkBlock(base::Background()));
  EXPECT_NE(env.Last("ApplyKillSwitch").find(R"("params":{"enabled":false,"mode":"disconnected","userRelease":true})"),
            std::string::npos)
      << env.Last("ApplyKillSwitch");
  EXPECT_TRUE(AppTestPeer::runs(app).NetworkBlocking(base::Background()));
  EXPECT_EQ(asked.load(), 3) << "the release emptied the cache";
}

TEST(NetworkBlock, RecoveryStopsTheTunnelAndFallsBackToTheRescue) {
  {
    AppWithDaemon env({.fakeClock = false});
    EXPECT_FALSE(env.app().RecoverNetworkAccess(base::Background()));
  }
  AppWithDaemon env({.fakeClock = false, .startDaemon = false});
  const base::Error failed = env.app().RecoverNetworkAccess(base::Background());
  ASSERT_TRUE(AsAppError(failed)) << failed.Text();
  int rescued = 0;
  AppTestPeer::setNetworkRescue(env.app(), [&](const base::Context&) {
    ++rescued;
    return base::Error();
  });
  EXPECT_FALSE(env.app().RecoverNetworkAccess(base::Background()));
  EXPECT_EQ(rescued, 1);
}

TEST(TunnelTransition, BusyLastsThreeSecondsAfterTheLastEnd) {
  base::FakeClock clock;
  TunnelTransition t([&] { return clock.Steady(); });
  EXPECT_FALSE(t.busy());
  auto endA = t.begin();
  auto endB = t.begin();
  EXPECT_TRUE(t.busy());
  EXPECT_TRUE(t.running());
  endA();
  endA();  // counted once
  EXPECT_TRUE(t.running()) << "the second transition still runs";
  endB();
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(t.busy());
  clock.Advance(2900ms);
  EXPECT_TRUE(t.busy());
  clock.Advance(100ms);
  EXPECT_FALSE(t.busy());
}

TEST(KillSwitch, ReadsHandTheSameRequestOverOncePerThirtySecondsAndAStopTurnsProtectionOff) {
  AppWithDaemon env({});
  ASSERT_FALSE(base::WriteFileInPlace(env.dir().File("desktop-settings.json"),
                                      R"({"killSwitchEnabled":true,"diagnosticLogsEnabled":true})"));
  App& app = env.app();
  std::vector<std::string> handed;
  AppTestPeer::setKillSwitchApply(app, [&](const base::Context&, bool enabled, KillSwitchMode mode) {
    handed.push_back(std::string(enabled ? "on " : "off ") + std::string(base::ToWire(mode)));
    return base::Error();
  });
  const auto ctx = base::Background();
  EXPECT_FALSE(AppTestPeer::killSwitch(app).Reconcile(ctx, KillSwitchMode::kConnecting));
  EXPECT_FALSE(AppTestPeer::killSwitch(app).Reconcile(ctx, KillSwitchMode::kConnecting));
  EXPECT_EQ(handed, (std::vector<std::string>{"on connecting"}));
  EXPECT_EQ(AppTestPeer::killSwitch(app).SyncKey(), "enabled=true mode=connecting allow_lan=false");
  EXPECT_FALSE(AppTestPeer::killSwitch(app).Reconcile(ctx, KillSwitchMode::kConnected));  // the state moved
  env.clock().Advance(30s);
  EXPECT_FALSE(AppTestPeer::killSwitch(app).Reconcile(ctx, KillSwitchMode::kConnected));  // the window passed
  EXPECT_EQ(handed, (std::vector<std::string>{"on connecting", "on connected", "on connected"}));

  AppTestPeer::cancelConnectionRuns(app);
  std::atomic<bool> blocked{true};
  AppTestPeer::setNetworkBlockQuery(app, [&](const base::Context&) { return blocked.load(); });
  ASSERT_TRUE(AppTestPeer::runs(app).NetworkBlocking(ctx));
  blocked = false;
  ASSERT_TRUE(AppTestPeer::runs(app).NetworkBlocking(ctx)) << "the answer is fresh for 3 s";
  EXPECT_FALSE(AppTestPeer::killSwitch(app).Sync(ctx, KillSwitchMode::kConnected));
  EXPECT_EQ(handed.back(), "off disconnected");
  EXPECT_FALSE(AppTestPeer::runs(app).NetworkBlocking(ctx)) << "protection off releases the block mark";
}

}  // namespace
}  // namespace tavro::desktop
