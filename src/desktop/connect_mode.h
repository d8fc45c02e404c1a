// How a connect chooses its node: "auto" (automatic selection picks it) or
// "manual" (the user picked it).
#pragma once

#include <span>

#include "base/wire_enum.h"

namespace tavro::desktop {

// kUnknown is outside the table: a stored mode the client does not know, or
// no mode at all (its text is empty).
enum class ConnectMode { kUnknown, kAuto, kManual };
inline constexpr base::WireName<ConnectMode> kConnectModeNames[] = {
    {ConnectMode::kAuto, "auto"},
    {ConnectMode::kManual, "manual"},
};
constexpr auto WireNames(ConnectMode) {
  return std::span(kConnectModeNames);
}

}  // namespace tavro::desktop
