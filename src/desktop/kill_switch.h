// The kill switch's mode (which protection the applier should hold, by the
// connection state it follows) and the record of the last request handed to
// the applier.
#pragma once

#include <mutex>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "base/wire_enum.h"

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

}  // namespace tavro::desktop
