// The kill-switch hand-off: the desktop settings' two protection choices and
// the connection state become one request for the platform's applier; the
// last request is remembered so repeated reads of the settings do not hand
// the same one over again.
#include <chrono>

#include <fmt/format.h>

#include "desktop/kill_switch.h"

#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"

namespace tavro::desktop {

namespace {

constexpr base::Duration kReconcileWindow = std::chrono::seconds(30);

struct KillSwitchRequest {
  bool enabled = false;
  KillSwitchMode mode = KillSwitchMode::kDisconnected;
  bool allowLAN = false;

  std::string Key() const {
    return fmt::format("enabled={} mode={} allow_lan={}", enabled, base::ToWire(mode), allowLAN);
  }
};

}  // namespace

std::optional<KillSwitchMode> App::killSwitchModeForCurrentState(const base::Context& ctx) {
  auto state = connectionState(ctx);
  if (!state) return std::nullopt;
  if (*state == ConnectionState::kConnected) return KillSwitchMode::kConnected;
  if (*state == ConnectionState::kConnecting) return KillSwitchMode::kConnecting;
  return KillSwitchMode::kDisconnected;
}

base::Error App::applyKillSwitch(const base::Context&, bool, KillSwitchMode, bool) { return {}; }

void KillSwitchHandOff::Record(const std::string& key) {
  std::lock_guard lock(mu_);
  key_ = key;
  at_ = base::Time::FromSys(clock_->Now());
}

std::string KillSwitchHandOff::Key() const {
  std::lock_guard lock(mu_);
  return key_;
}

bool KillSwitchHandOff::HandedWithin(const std::string& key, base::Duration window) const {
  std::lock_guard lock(mu_);
  const base::Time now = base::Time::FromSys(clock_->Now());
  return key == key_ && !at_.IsZero() && now.Sub(at_) < window && now.Sub(at_) >= base::Duration::zero();
}

std::string App::killSwitchSyncKey() { return killSwitchHandOff_->Key(); }

base::Error App::applyDesktopSettingsKillSwitch(const base::Context& ctx, KillSwitchMode mode,
                                                const DesktopSettingsOutput& settings) {
  KillSwitchRequest req;
  if (runs_->UserDisconnected()) {
    req.mode = KillSwitchMode::kDisconnected;
  } else {
    req.enabled = settings.KillSwitchEnabled;
    req.mode = mode;
  }
  req.allowLAN = settings.AllowLANEnabled;
  killSwitchHandOff_->Record(req.Key());
  base::Error err = killSwitchApply_ ? killSwitchApply_(ctx, req.enabled, req.mode)
                                     : applyKillSwitch(ctx, req.enabled, req.mode, req.allowLAN);
  if (err) return err;
  if (!req.enabled) runs_->MarkNetworkBlockReleased();
  return {};
}

base::Error App::syncKillSwitch(const base::Context& ctx, KillSwitchMode mode) {
  auto s = loadDesktopSettings();
  if (!s) return s.error();
  return applyDesktopSettingsKillSwitch(ctx, mode, *s);
}

base::Error App::reconcileKillSwitch(const base::Context& ctx, KillSwitchMode mode) {
  auto s = loadDesktopSettings();
  if (!s) return s.error();
  const bool disconnected = runs_->UserDisconnected();
  KillSwitchRequest req;
  req.enabled = disconnected ? false : s->KillSwitchEnabled;
  req.mode = disconnected ? KillSwitchMode::kDisconnected : mode;
  req.allowLAN = s->AllowLANEnabled;
  if (killSwitchHandOff_->HandedWithin(req.Key(), kReconcileWindow)) return {};
  return applyDesktopSettingsKillSwitch(ctx, req.mode, *s);
}

}  // namespace tavro::desktop
