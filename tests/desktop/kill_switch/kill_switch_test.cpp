// The kill-switch hand-off alone: settings and connection state from hooks,
// the applier recorded, on a fake clock.
#include "desktop/kill_switch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

struct Applied {
  bool enabled;
  KillSwitchMode mode;
  bool allowLAN;
};

class KillSwitchTest : public ::testing::Test {
 protected:
  KillSwitchOptions Options() {
    KillSwitchOptions o;
    o.clock = &clock_;
    o.connectionState = [this](const base::Context&) -> base::Result<ConnectionStateValue> {
      if (stateErr_) return base::Fail(stateErr_);
      return state_;
    };
    o.userDisconnected = [this] { return userDisconnected_; };
    o.loadSettings = [this]() -> base::Result<DesktopSettingsOutput> { return settings_; };
    o.apply = [this](const base::Context&, bool enabled, KillSwitchMode mode, bool allowLAN) {
      applied_.push_back({enabled, mode, allowLAN});
      return applyErr_;
    };
    o.networkBlockReleased = [this] { ++released_; };
    return o;
  }

  base::FakeClock clock_;
  ConnectionStateValue state_ = ConnectionState::kConnected;
  base::Error stateErr_;
  bool userDisconnected_ = false;
  DesktopSettingsOutput settings_;
  base::Error applyErr_;
  std::vector<Applied> applied_;
  int released_ = 0;
};

TEST_F(KillSwitchTest, TheModeFollowsTheConnectionState) {
  KillSwitch ks(Options());
  const struct {
    ConnectionStateValue state;
    KillSwitchMode mode;
  } cases[] = {
      {ConnectionState::kConnected, KillSwitchMode::kConnected},
      {ConnectionState::kConnecting, KillSwitchMode::kConnecting},
      {ConnectionState::kRecovering, KillSwitchMode::kDisconnected},
      {ConnectionState::kFailed, KillSwitchMode::kDisconnected},
      {ConnectionStateValue::FromText("warming"), KillSwitchMode::kDisconnected},
  };
  for (const auto& c : cases) {
    state_ = c.state;
    EXPECT_EQ(ks.ModeForCurrentState(base::Background()), c.mode) << c.state.Text();
  }
  stateErr_ = base::Error::New("daemon gone");
  EXPECT_EQ(ks.ModeForCurrentState(base::Background()), std::nullopt);
}

TEST_F(KillSwitchTest, AReadHandsTheSameRequestOverOncePerWindow) {
  settings_.KillSwitchEnabled = true;
  settings_.AllowLANEnabled = true;
  KillSwitch ks(Options());
  EXPECT_EQ(ks.SyncKey(), "");
  EXPECT_FALSE(ks.Reconcile(base::Background(), KillSwitchMode::kConnected));
  EXPECT_FALSE(ks.Reconcile(base::Background(), KillSwitchMode::kConnected));
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_TRUE(applied_[0].enabled);
  EXPECT_TRUE(applied_[0].allowLAN);
  EXPECT_EQ(ks.SyncKey(), "enabled=true mode=connected allow_lan=true");

  EXPECT_FALSE(ks.Reconcile(base::Background(), KillSwitchMode::kConnecting));  // another request
  EXPECT_EQ(applied_.size(), 2u);
  clock_.Advance(KillSwitch::kReconcileWindow);
  EXPECT_FALSE(ks.Reconcile(base::Background(), KillSwitchMode::kConnecting));  // the window passed
  EXPECT_EQ(applied_.size(), 3u);
  // A sync always hands over.
  EXPECT_FALSE(ks.Sync(base::Background(), KillSwitchMode::kConnecting));
  EXPECT_EQ(applied_.size(), 4u);
  EXPECT_EQ(released_, 0) << "protection stayed on";
}

TEST_F(KillSwitchTest, AUserDisconnectTurnsProtectionOffAndReleasesTheBlock) {
  settings_.KillSwitchEnabled = true;
  userDisconnected_ = true;
  KillSwitch ks(Options());
  EXPECT_FALSE(ks.Sync(base::Background(), KillSwitchMode::kConnected));
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_FALSE(applied_[0].enabled);
  EXPECT_EQ(applied_[0].mode, KillSwitchMode::kDisconnected);
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(ks.SyncKey(), "enabled=false mode=disconnected allow_lan=false");

  // A refused hand-off is the caller's error and releases nothing.
  applyErr_ = base::Error::New("refused");
  EXPECT_EQ(ks.Sync(base::Background(), KillSwitchMode::kConnected).Text(), "refused");
  EXPECT_EQ(released_, 1);
}

}  // namespace
}  // namespace tavro::desktop
