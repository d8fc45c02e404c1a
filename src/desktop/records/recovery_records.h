// Recovery as the page reads it: the recovery status and the ladder inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "desktop/recovery/ladder_level.h"
#include "desktop/stores/active_connection_records.h"

namespace tavro::desktop {

// The ladder inside the recovery status: `level`, and `nextRetrySeconds`
// (left out when 0).
struct LadderStatusOutput {
  LadderLevel Level = LadderLevel::kS0;
  int64_t NextRetrySeconds = 0;

  static constexpr auto JsonFields() {
    using json::F;
    using L = LadderStatusOutput;
    return std::make_tuple(F("level", &L::Level), F("nextRetrySeconds", &L::NextRetrySeconds, json::Omit::kEmpty));
  }
  bool operator==(const LadderStatusOutput&) const = default;
};

// The recovery ladder's level as the recovery status shows it.
struct RecoveryLadderView {
  LadderLevel level = LadderLevel::kS0;
  int64_t nextRetrySeconds = 0;

  static constexpr auto JsonFields() {
    using S = RecoveryLadderView;
    return std::make_tuple(json::F("level", &S::level),
                           json::F("nextRetrySeconds", &S::nextRetrySeconds, json::Omit::kEmpty));
  }
};

// The page's view of recovery.
struct RecoveryStatusOutput {
  bool userDisconnected = false;
  bool killSwitchBlocking = false;
  bool trafficExceeded = false;
  bool serviceUnavailable = false;
  std::string sandboxPermission;
  bool recovering = false;
  bool stabilityHintVisible = false;
  bool failed = false;
  std::string switchedNodeId;
  bool blockedSwitchPrompt = false;
  std::optional<RecoveryLadderView> ladder;
  bool otherVpnTakeover = false;

  static constexpr auto JsonFields() {
    using S = RecoveryStatusOutput;
    using json::F;
    constexpr json::Omit e = json::Omit::kEmpty;
    return std::make_tuple(F("userDisconnected", &S::userDisconnected), F("killSwitchBlocking", &S::killSwitchBlocking),
                           F("trafficExceeded", &S::trafficExceeded), F("serviceUnavailable", &S::serviceUnavailable),
                           F("sandboxPermission", &S::sandboxPermission, e), F("recovering", &S::recovering),
                           F("stabilityHintVisible", &S::stabilityHintVisible), F("failed", &S::failed),
                           F("switchedNodeId", &S::switchedNodeId, e),
                           F("blockedSwitchPrompt", &S::blockedSwitchPrompt, e), F("ladder", &S::ladder, e),
                           F("otherVpnTakeover", &S::otherVpnTakeover, e));
  }
};

// Where a recovery event of the stability funnel goes: its name, the
// connection it concerns and its fields.
using StabilityEventHook =
    std::function<void(const std::string& event, const std::optional<ActiveConnection>& connection,
                       const json::Value& fields)>;

}  // namespace tavro::desktop
