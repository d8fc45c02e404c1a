// The kill switch's mode (which protection the applier should hold, by the
// connection state it follows), the record of the last request handed to
// the applier, and the hand-off itself: the desktop settings' two protection
// choices and the connection state become one request for the platform's
// applier.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/wire_enum.h"
#include "desktop/connection_state.h"
#include "desktop/records.h"

namespace tavro::desktop {

enum class KillSwitchMode { kConnected, kConnecting, kDisconnected };
inline constexpr base::WireName<KillSwitchMode> kKillSwitchModeNames[] = {
    {KillSwitchMode::kConnected, "connected"},
    {KillSwitchMode::kConnecting, "connecting"},
    {KillSwitchMode::kDisconnected, "disconnected"},
};
constexpr auto WireNames(KillSwitchMode) {
  return std::span(kKillSwitchModeNames);
}

// The last kill-switch request handed over and when. Its lock
// (killSwitchSyncMu) is a leaf.
class KillSwitchHandOff {
 public:
  explicit KillSwitchHandOff(base::Clock* clock) : clock_(clock) {}

  // The request of key is being handed over now.
  void Record(const std::string& key);
  // The key of the last request handed over ("" before the first).
  std::string Key() const;
  // The request of key was handed over less than window ago.
  bool HandedWithin(const std::string& key, base::Duration window) const;

 private:
  base::Clock* const clock_;
  mutable std::mutex mu_;
  std::string key_;
  base::Time at_;
};

struct KillSwitchOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The connection state the mode follows; absent: the state is unreadable.
  std::function<base::Result<ConnectionStateValue>(const base::Context&)> connectionState;
  // The user ended the wish to stay connected: protection is then off.
  std::function<bool()> userDisconnected;
  // The saved desktop settings; absent: unreadable.
  std::function<base::Result<DesktopSettingsOutput>()> loadSettings;
  // The platform applier; absent: the daemon learns the choice with each
  // start (Linux), so a hand-off succeeds at once.
  std::function<base::Error(const base::Context&, bool enabled, KillSwitchMode mode, bool allowLAN)> apply;
  // A request with protection off was handed over.
  std::function<void()> networkBlockReleased;
};

class KillSwitch {
 public:
  // A read repeats the same request only after this long.
  static constexpr base::Duration kReconcileWindow = std::chrono::seconds(30);

  explicit KillSwitch(KillSwitchOptions options);
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // The mode the connection state asks for; none when the state is unreadable.
  std::optional<KillSwitchMode> ModeForCurrentState(const base::Context& ctx);
  // Hands the settings' request over, unless the same one went less than
  // kReconcileWindow ago.
  base::Error Reconcile(const base::Context& ctx, KillSwitchMode mode);
  // Hands the request of settings over, always.
  base::Error ApplySettings(const base::Context& ctx, KillSwitchMode mode, const DesktopSettingsOutput& settings);
  // Hands the saved settings' request over, always.
  base::Error Sync(const base::Context& ctx, KillSwitchMode mode);
  // The key of the last request handed over ("" before the first).
  std::string SyncKey() const { return handOff_.Key(); }

 private:
  bool userDisconnected() const;
  base::Result<DesktopSettingsOutput> loadSettings() const;

  KillSwitchOptions options_;
  KillSwitchHandOff handOff_;
};

}  // namespace tavro::desktop
