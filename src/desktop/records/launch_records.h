// The launch context and the connect-on-launch plan as the page reads them.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/connect_mode.h"

namespace tavro::desktop {

// Why a launch connection is skipped, in the order the checks run.
enum class LaunchSkipReason {
  kUserDisconnected,
  kNoLastSelection,
  kConfigTimeout,
  kForcedUpdate,
  kMaintenance,
  kNotLoggedIn,
  kServiceUnavailable,
  kAlreadyConnected,
  kAlreadyConnecting,
  kOtherVPN,
  kTrafficExhausted,
  kStartupFailed,
};
std::string_view LaunchSkipReasonText(LaunchSkipReason r);

struct LaunchContextOutput {
  bool autostart = false;
  bool windowShown = false;
  bool launchAtLoginSupported = false;
  static constexpr auto JsonFields() {
    using S = LaunchContextOutput;
    return std::make_tuple(json::F("autostart", &S::autostart), json::F("windowShown", &S::windowShown),
                           json::F("launchAtLoginSupported", &S::launchAtLoginSupported));
  }
};

struct LaunchConnectInput {
  std::string lastSelectedNodeId;
  bool uiReady = false;
  static constexpr auto JsonFields() {
    using S = LaunchConnectInput;
    return std::make_tuple(json::F("lastSelectedNodeId", &S::lastSelectedNodeId), json::F("uiReady", &S::uiReady));
  }
};

struct LaunchConnectPlanOutput {
  bool connect = false;
  ConnectMode mode = ConnectMode::kUnknown;  // "" when not connecting
  std::string nodeId;                        // empty for automatic selection
  static constexpr auto JsonFields() {
    using S = LaunchConnectPlanOutput;
    return std::make_tuple(json::F("connect", &S::connect), json::F("mode", &S::mode), json::F("nodeId", &S::nodeId));
  }
};

}  // namespace tavro::desktop
