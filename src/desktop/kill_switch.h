// The kill switch's mode: which protection the applier should hold, by the
// connection state it follows.
#pragma once

#include <span>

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

}  // namespace tavro::desktop
