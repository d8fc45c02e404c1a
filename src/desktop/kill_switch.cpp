// The kill-switch hand-off: the desktop settings' two protection choices and
// the connection state become one request for the platform's applier; the
// last request is remembered so repeated reads of the settings do not hand
// the same one over again.
#include <chrono>

#include <fmt/format.h>

#include "desktop/app.h"

namespace tavro::desktop {

namespace {

constexpr base::Duration kReconcileWindow = std::chrono::seconds(30);

struct KillSwitchRequest {
  bool enabled = false;
  std::string mode;
  bool allowLAN = false;

  std::string Key() const { return fmt::format("enabled={} mode={} allow_lan={}", enabled, mode, allowLAN); }
};

}  // namespace

std::optional<std::string> App::killSwitchModeForCurrentState(const base::Context& ctx) {
  auto state = GetConnectionState(ctx);
  if (!state) return std::nullopt;
  if (*state == "connected" || *state == "connecting") return *state;
  return std::string("disconnected");
}

base::Error App::applyKillSwitch(const base::Context&, bool, const std::string&, bool) { return {}; }

std::string App::killSwitchSyncKey() {
  std::lock_guard lock(killSwitchSync_.mu);
  return killSwitchSync_.key;
}

base::Error App::applyDesktopSettingsKillSwitch(const base::Context& ctx, const std::string& mode,
                                                const DesktopSettingsOutput& settings) {
  KillSwitchRequest req;
  if (userDisconnected()) {
    req.mode = "disconnected";
  } else {
    req.enabled = settings.KillSwitchEnabled;
    req.mode = mode;
  }
  req.allowLAN = settings.AllowLANEnabled;
  {
    std::lock_guard lock(killSwitchSync_.mu);
    killSwitchSync_.key = req.Key();
    killSwitchSync_.at = base::Time::FromSys(clock_->Now());
  }
  base::Error err = killSwitchApply_ ? killSwitchApply_(ctx, req.enabled, req.mode)
                                     : applyKillSwitch(ctx, req.enabled, req.mode, req.allowLAN);
  if (err) return err;
  if (!req.enabled) markNetworkBlockReleased();
  return {};
}

base::Error App::syncKillSwitch(const base::Context& ctx, const std::string& mode) {
  auto s = loadDesktopSettings();
  if (!s) return s.error();
  return applyDesktopSettingsKillSwitch(ctx, mode, *s);
}

base::Error App::reconcileKillSwitch(const base::Context& ctx, const std::string& mode) {
  auto s = loadDesktopSettings();
  if (!s) return s.error();
  const bool disconnected = userDisconnected();
  KillSwitchRequest req;
  req.enabled = disconnected ? false : s->KillSwitchEnabled;
  req.mode = disconnected ? "disconnected" : mode;
  req.allowLAN = s->AllowLANEnabled;
  {
    std::lock_guard lock(killSwitchSync_.mu);
    const base::Time now = base::Time::FromSys(clock_->Now());
    if (req.Key() == killSwitchSync_.key && !killSwitchSync_.at.IsZero() && now.Sub(killSwitchSync_.at) < kReconcileWindow &&
        now.Sub(killSwitchSync_.at) >= base::Duration::zero()) {
      return {};
    }
  }
  return applyDesktopSettingsKillSwitch(ctx, req.mode, *s);
}

}  // namespace tavro::desktop
