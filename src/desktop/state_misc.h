// Small groups of App state: kill-switch sync, routing updates, the session
// end reason and node observations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/report_rules.h"

namespace tavro::desktop {

struct KillSwitchSyncState {
  std::mutex mu;  // killSwitchSyncMu: held only for a copy or one edit
  std::string key;
  base::Time at;
};

struct RoutingUpdateState {
  std::mutex mu;  // routingMu: held only for a copy or one edit
  uint64_t version = 0;
  std::string fallback;
  std::string lastResult;
  std::string lastReason;
  base::Time lastAt;
  std::string lastDigest;
};

struct SessionEndState {
  std::mutex mu;  // sessionEndMu: held only for a copy or one edit
  std::optional<DisconnectReason> reason;
};


}  // namespace tavro::desktop
