// The kill-switch hand-off: the last request is remembered so repeated reads
// of the settings do not hand the same one over again.
#include "desktop/kill_switch.h"

#include <fmt/format.h>

namespace tavro::desktop {

namespace {

// The three values the applier receives. Key() must cover each of them: a value left out would let
// HandedWithin treat two different requests as the same one.
struct KillSwitchRequest {
  bool enabled = false;
  KillSwitchMode mode = KillSwitchMode::kDisconnected;
  bool allowLAN = false;

  // Protection on while connected, with LAN access off, gives "enabled=true mode=connected
  // allow_lan=false".
  std::string Key() const {
    return fmt::format("enabled={} mode={} allow_lan={}", enabled, base::ToWire(mode), allowLAN);
  }
};

}  // namespace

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
  // With a window of 30 s, a hand-over 10 s ago matches and one exactly 30 s ago does not. A
  // negative age, after the wall clock was set back, does not match either, so the request goes
  // out again.
  return key == key_ && !at_.IsZero() && now.Sub(at_) < window && now.Sub(at_) >= base::Duration::zero();
}

// options_ is declared before handOff_, so its clock can already be read here. The fallback is
// chosen twice because handOff_ is built before the body runs.
KillSwitch::KillSwitch(KillSwitchOptions options)
    : options_(std::move(options)), handOff_(options_.clock ? options_.clock : &base::SystemClock()) {
  if (!options_.clock) options_.clock = &base::SystemClock();
}

bool KillSwitch::userDisconnected() const {
  return options_.userDisconnected && options_.userDisconnected();
}

base::Result<DesktopSettingsOutput> KillSwitch::loadSettings() const {
  if (!options_.loadSettings) return base::Fail(base::Error::New("kill switch: no desktop settings"));
  return options_.loadSettings();
}

std::optional<KillSwitchMode> KillSwitch::ModeForCurrentState(const base::Context& ctx) {
  if (!options_.connectionState) return std::nullopt;
  auto state = options_.connectionState(ctx);
  if (!state) return std::nullopt;
  if (*state == ConnectionState::kConnected) return KillSwitchMode::kConnected;
  if (*state == ConnectionState::kConnecting) return KillSwitchMode::kConnecting;
  // Any other state, a failed connection included, counts as disconnected.
  return KillSwitchMode::kDisconnected;
}

base::Error KillSwitch::ApplySettings(const base::Context& ctx, KillSwitchMode mode,
                                      const DesktopSettingsOutput& settings) {
  KillSwitchRequest req;
  // A user's disconnect overrides both the setting and the caller's mode; only the LAN choice
  // still comes from the settings.
  if (userDisconnected()) {
    req.mode = KillSwitchMode::kDisconnected;
  } else {
    req.enabled = settings.KillSwitchEnabled;
    req.mode = mode;
  }
  req.allowLAN = settings.AllowLANEnabled;
  // Recorded before the applier runs, so a Reconcile arriving meanwhile does not hand the same
  // request over again. The record tells of a hand-over, not of its success.
  handOff_.Record(req.Key());
  if (options_.apply) {
    if (base::Error err = options_.apply(ctx, req.enabled, req.mode, req.allowLAN)) return err;
  }
  // Not reached when the applier fails, so the hook hears only of hand-overs that went through.
  if (!req.enabled && options_.networkBlockReleased) options_.networkBlockReleased();
  return {};
}

base::Error KillSwitch::Sync(const base::Context& ctx, KillSwitchMode mode) {
  auto s = loadSettings();
  if (!s) return s.error();
  return ApplySettings(ctx, mode, *s);
}

base::Error KillSwitch::Reconcile(const base::Context& ctx, KillSwitchMode mode) {
  auto s = loadSettings();
  if (!s) return s.error();
  const bool disconnected = userDisconnected();
  // Must follow the same rules as ApplySettings: if the two keys differed, the window would not
  // match and each read would hand the request over again.
  KillSwitchRequest req;
  req.enabled = disconnected ? false : s->KillSwitchEnabled;
  req.mode = disconnected ? KillSwitchMode::kDisconnected : mode;
  req.allowLAN = s->AllowLANEnabled;
  if (handOff_.HandedWithin(req.Key(), kReconcileWindow)) return {};
  return ApplySettings(ctx, req.mode, *s);
}

}  // namespace tavro::desktop
