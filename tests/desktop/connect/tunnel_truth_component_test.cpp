// The tunnel truth alone, on a fake clock: the removal hook fires only when a
// present tunnel vanishes outside a transition, the orphan check's throttle,
// the clean-up mark and the confirmation guard.
#include "desktop/connect/tunnel_truth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

ipc::StatusResult statusOf(ipc::Status s) {
  ipc::StatusResult r;
  r.status = s;
  return r;
}

struct Truth {
  base::FakeClock clock;
  bool held = false;
  bool transition = false;
  int removals = 0;
  TunnelTruth truth{TunnelTruthOptions{
      .clock = &clock,
      .activeConnectionHeld = [this] { return held; },
      .transitionRunning = [this] { return transition; },
      .tunnelRemoved = [this] { ++removals; },
  }};
};

TEST(TunnelTruthComponent, RemovalOnlyOutsideATransition) {
  struct Case {
    const char* name;
    ipc::Status before;
    ipc::Status after;
    bool transition;
    int removals;
  } cases[] = {
      {"present to absent", ipc::Status::kConnected, ipc::Status::kDisconnected, false, 1},
      {"present to absent during a transition", ipc::Status::kConnected, ipc::Status::kDisconnected, true, 0},
      {"present to present", ipc::Status::kConnected, ipc::Status::kConnecting, false, 0},
      {"absent to absent", ipc::Status::kDisconnected, ipc::Status::kFailed, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Truth t;
    t.truth.Observe(statusOf(c.before));
    t.transition = c.transition;
    t.truth.Observe(statusOf(c.after));
    EXPECT_EQ(t.removals, c.removals);
  }
}

TEST(TunnelTruthComponent, FreshnessAndTheRecord) {
  Truth t;
  EXPECT_EQ(base::ToWire(t.truth.SystemState()), "unknown");
  EXPECT_EQ(base::ToWire(t.truth.AppState()), "disconnected");
  t.held = true;
  EXPECT_EQ(base::ToWire(t.truth.AppState()), "connected") << "without an observation the record decides";
  t.truth.Observe(statusOf(ipc::Status::kDisconnecting));
  t.clock.Advance(TunnelTruth::kFresh);
  EXPECT_EQ(base::ToWire(t.truth.SystemState()), "present");
  EXPECT_EQ(base::ToWire(t.truth.AppState()), "disconnecting");
  t.clock.Advance(1ms);
  EXPECT_EQ(base::ToWire(t.truth.SystemState()), "unknown");
  EXPECT_EQ(base::ToWire(t.truth.AppState()), "connected");
}

TEST(TunnelTruthComponent, OrphanCheckThrottleAndMark) {
  Truth t;
  EXPECT_TRUE(t.truth.TakeOrphanCheck(false));
  t.clock.Advance(TunnelTruth::kOrphanThrottle - 1ms);
  EXPECT_FALSE(t.truth.TakeOrphanCheck(false));
  EXPECT_TRUE(t.truth.TakeOrphanCheck(true)) << "an explicit trigger always runs";
  t.clock.Advance(TunnelTruth::kOrphanThrottle - 1ms);
  EXPECT_FALSE(t.truth.TakeOrphanCheck(false)) << "the explicit check restarted the throttle";
  t.clock.Advance(1ms);
  EXPECT_TRUE(t.truth.TakeOrphanCheck(false));

  EXPECT_FALSE(t.truth.OrphanCleanupFailed());
  t.truth.SetOrphanCleanupFailed(true);
  EXPECT_TRUE(t.truth.OrphanCleanupFailed());
  t.truth.SetOrphanCleanupFailed(false);
  EXPECT_FALSE(t.truth.OrphanCleanupFailed());
}

TEST(TunnelTruthComponent, OneConfirmationAtATime) {
  Truth t;
  auto first = t.truth.TryConfirm();
  ASSERT_TRUE(first.owns_lock());
  std::atomic<bool> second{true};
  std::thread([&] { second = t.truth.TryConfirm().owns_lock(); }).join();
  EXPECT_FALSE(second);
  first.unlock();
  std::thread([&] { second = t.truth.TryConfirm().owns_lock(); }).join();
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace tavro::desktop
