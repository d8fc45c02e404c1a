// The stall watcher on a fake clock against scripted daemon replies.
#include "desktop/recovery/stall_episode.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// A fake clock that remembers the last wait begun on it, so the driver can
// move it by exactly that wait.
class StepClock : public base::Clock {
 public:
  base::SysTime Now() const override { return fake.Now(); }
  base::SteadyTime Steady() const override { return fake.Steady(); }
  // The length is noted before the fake sleep begins, so the driver learns of a wait before it has
  // to end it. Only the newest wait is kept, which suits a single thread sleeping on this clock.
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    {
      std::lock_guard l(mu);
      last = d;
      ++entered;
    }
    return fake.Sleep(ctx, d);
  }
  // Moves past the newest wait once it sleeps; false when none is new.
  bool Step(int64_t& handled) {
    base::Duration d{};
    {
      std::lock_guard l(mu);
      if (entered == handled) return false;
      d = last;
    }
    // The wait may be noted but not yet asleep on the fake clock, and advancing then would move
    // time before the sleeper counts from it. On a timeout handled stays as it was, so the next
    // call tries the same wait again.
    if (!fake.AwaitSleepers(1, std::chrono::milliseconds(5))) return false;
    {
      std::lock_guard l(mu);
      // Marked before the advance, because the woken watcher may begin its next wait at once. With
      // entered at 3, handled becomes 3, and a wait begun after the advance makes entered 4 and is
      // seen as new.
      handled = entered;
    }
    fake.Advance(d);
    return true;
  }
  base::FakeClock fake;
  std::mutex mu;
  base::Duration last{};
  int64_t entered = 0;
};

struct WatchRig {
  StepClock clock;
  std::mutex mu;
  std::vector<ipc::StatusResult> replies;  // one per GetStatus, the last repeating
  size_t asked = 0;
  bool episodeOpen = true;
  bool teardown = true;
  std::vector<std::string> events;
  std::vector<base::Duration> switchAt;  // since the watch began
  int claimOnTry = 1;                    // 0: never
  ActiveConnection conn;
  base::Time start;
  base::SteadyTime began;

  WatchRig() {
    conn.ConnectionID = "conn-1";
    conn.NodeID = "node-1";
    start = base::Time::FromSys(clock.Now());
  }

  StallWatch make() {
    StallWatchOptions o;
    o.clock = &clock;
    o.activeConnection = [this]() -> std::optional<ActiveConnection> { return conn; };
    o.episodeActive = [this](const base::Time& s) {
      std::lock_guard l(mu);
      // The episode is known by its start time, so a watch that asks with another start is told
      // that it is over.
      return episodeOpen && s == start;
    };
    o.getStatus = [this](const base::Context&) -> base::Result<ipc::StatusResult> {
      std::lock_guard l(mu);
      if (replies.empty()) return base::Fail(base::Error::New("no daemon"));
      // With four replies the sixth call has asked at 5 and gets index 3, the last one. The empty
      // list is handled above, since size() - 1 would wrap around.
      return replies[std::min(asked++, replies.size() - 1)];
    };
    o.teardownApplies = [this](const ActiveConnection&) { return teardown; };
    o.recordStability = [this](const std::string& e, const std::optional<ActiveConnection>&, const json::Value&) {
      std::lock_guard l(mu);
      events.push_back(e);
    };
    o.stallSwitch = [this](const std::optional<ipc::StatusResult>&) {
      std::lock_guard l(mu);
      switchAt.push_back(clock.Steady() - began);
      // The current try is already in switchAt, so claimOnTry = 8 refuses seven tries and grants
      // the eighth.
      return claimOnTry != 0 && static_cast<int>(switchAt.size()) >= claimOnTry;
    };
    return StallWatch(std::move(o));
  }

  // Runs the watch while moving the clock 100 ms at every wait; the fake
  // time it took.
  base::Duration run(base::Duration limit = 120s) {
    StallWatch w = make();
    // Set before the thread starts, so the stallSwitch hook can read it without a lock.
    began = clock.Steady();
    std::atomic<bool> done{false};
    std::thread t([&] {
      w.Watch(base::Background(), conn, start, kStallSwitchDelay, kStallPollPause, std::nullopt);
      done = true;
    });
    int64_t handled = 0;
    while (!done && clock.Steady() - began < limit) {
      if (!clock.Step(handled)) std::this_thread::sleep_for(100us);
    }
    EXPECT_TRUE(done.load()) << "the watch did not end";
    // A watch that overran its limit is told that its episode is closed and is stepped on until it
    // returns. The thread uses locals of this function and must be joined before they go away.
    if (!done) {
      std::lock_guard l(mu);
      episodeOpen = false;
    }
    while (!done) {
      if (!clock.Step(handled)) std::this_thread::sleep_for(100us);
    }
    t.join();
    return clock.Steady() - began;
  }
  int count(const std::string& e) {
    std::lock_guard l(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
};

// Connected without recovering counts here as a confirmed stall, not as a healthy tunnel.
ipc::StatusResult status(ipc::Status s, bool recovering) {
  ipc::StatusResult r;
  r.status = s;
  r.recovering = recovering;
  r.stall_confirmed = !recovering && s == ipc::Status::kConnected;
  return r;
}

TEST(StallWatch, DaemonSelfRecoveryWithinTheDelayEndsTheWatchWithoutASwitch) {
  WatchRig rig;
  // The first and last replies are the same. It is the recovery between them that ends the watch;
  // the next test repeats that reply without one and gets a switch.
  rig.replies = {status(ipc::Status::kConnected, false), status(ipc::Status::kConnecting, true),
                 status(ipc::Status::kConnecting, true), status(ipc::Status::kConnected, false)};
  const base::Duration took = rig.run();
  EXPECT_LT(took, kStallSwitchDelay);
  EXPECT_TRUE(rig.switchAt.empty());
  EXPECT_EQ(rig.count("manual_switch_begin"), 0);
}

TEST(StallWatch, AStallOpenPastTheDelayHandsToTheSwitchOnce) {
  WatchRig rig;
  rig.replies = {status(ipc::Status::kConnected, false)};
  rig.run();
  ASSERT_EQ(rig.switchAt.size(), 1u);
  EXPECT_GE(rig.switchAt[0], kStallSwitchDelay);
  // The delay is noticed only when the watch wakes, so the switch may come a little after it.
  EXPECT_LT(rig.switchAt[0], kStallSwitchDelay + 1100ms);
  EXPECT_EQ(rig.count("manual_switch_begin"), 1);
  EXPECT_EQ(rig.count("manual_switch_unclaimed"), 0);
}

TEST(StallWatch, UnclaimedSwitchIsRetriedQuicklyFiveTimesThenEveryFiveSeconds) {
  WatchRig rig;
  rig.replies = {status(ipc::Status::kConnected, false)};
  rig.claimOnTry = 8;
  rig.run();
  ASSERT_EQ(rig.switchAt.size(), 8u);
  // Seven gaps between eight tries: five short ones, then 5 s each, which puts the last try 11 s
  // after the first. Exact equality works because the clock moves only by the waits themselves.
  const base::Duration expected[] = {200ms, 200ms, 200ms, 200ms, 200ms, 5s, 5s};
  for (size_t i = 1; i < rig.switchAt.size(); ++i) {
    EXPECT_EQ(rig.switchAt[i] - rig.switchAt[i - 1], expected[i - 1]) << "try " << i;
  }
  EXPECT_EQ(rig.count("manual_switch_begin"), 1);
  EXPECT_EQ(rig.count("manual_switch_unclaimed"), 1);
}

TEST(StallWatch, LeavesTheEpisodeAloneWhenItMayNotBeTornDownOrHasEnded) {
  {
    WatchRig rig;  // the kill switch is on: the prompt takes over
    rig.replies = {status(ipc::Status::kConnected, false)};
    rig.teardown = false;
    const base::Duration took = rig.run();
    EXPECT_TRUE(rig.switchAt.empty());
    // The watch still waits out the whole delay before it gives up, unlike the closed episode
    // below, which ends it in under a second.
    EXPECT_GE(took, kStallSwitchDelay);
    EXPECT_EQ(rig.count("manual_switch_begin"), 0);
  }
  {
    WatchRig rig;  // another caller closed the episode
    rig.replies = {status(ipc::Status::kConnected, false)};
    rig.episodeOpen = false;
    const base::Duration took = rig.run();
    EXPECT_TRUE(rig.switchAt.empty());
    EXPECT_LT(took, 1s);
  }
}

TEST(StallWatch, RetryScheduleValues) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(UnclaimedSwitchRetryDelay(i), 200ms);
  // The index counts from 0, so 5 is the first slow retry, and the delay does not grow after that.
  EXPECT_EQ(UnclaimedSwitchRetryDelay(5), 5s);
  EXPECT_EQ(UnclaimedSwitchRetryDelay(100), 5s);
}

}  // namespace
}  // namespace tavro::desktop
