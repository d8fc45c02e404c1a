// The account's traffic quota as the interface reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "desktop/records_servers.h"

namespace tavro::desktop {

// Carries the account's traffic counters and flags to the interface as JSON, and pairs them with
// an error for reads that can fail. The counters and flags are written even at 0 or false, while
// the quota cycle, the plan name and the network access lose their key when empty.
struct TrafficStateOutput {
  bool IsUnlimited = false;
  bool IsExhausted = false;
  int64_t TrafficUsed = 0;
  int64_t TrafficLimit = 0;
  int64_t TrafficRemaining = 0;
  int64_t StateVersion = 0;
  std::string QuotaCycleID;
  std::string PlanName;
  std::optional<NetworkAccessOutput> NetworkAccess;
  bool ShouldPromptUpgrade = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = TrafficStateOutput;
    return std::make_tuple(F("isUnlimited", &T::IsUnlimited), F("isExhausted", &T::IsExhausted),
                           F("trafficUsed", &T::TrafficUsed), F("trafficLimit", &T::TrafficLimit),
                           F("trafficRemaining", &T::TrafficRemaining), F("stateVersion", &T::StateVersion),
                           F("quotaCycleId", &T::QuotaCycleID, Omit::kEmpty), F("planName", &T::PlanName, Omit::kEmpty),
                           F("networkAccess", &T::NetworkAccess, Omit::kEmpty),
                           F("shouldPromptUpgrade", &T::ShouldPromptUpgrade));
  }
};

// A traffic read: a failed fetch still carries the state known so far.
struct TrafficStateRead {
  TrafficStateOutput out;
  // To be checked on its own: a filled out does not show that the fetch succeeded, since both can
  // be set at once.
  base::Error err;
};

}  // namespace tavro::desktop
