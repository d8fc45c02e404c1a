// Dedicated nodes and their regions as the page reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavro::desktop {

// Carries two answers to the page: the user's nodes and the regions on offer. In each, an outer
// record holds the facts that apply to the whole answer and a list of inner records, one per node
// or region. JsonFields maps the members to keys, and optional strings vanish when empty. The
// records only carry values; no member is computed from another.
struct DedicatedNodeOutput {
  std::string ID;
  std::string Status;
  std::string ProgressStep;
  std::string RegionID;
  std::string Protocol;
  std::string ServerID;
  int64_t IPChangesRemaining = 0;
  int64_t TrafficQuotaBytes = 0;
  int64_t TrafficUsedBytes = 0;
  bool TrafficExhausted = false;
  std::string ExpiresAt;
  std::string GraceUntil;
  std::string FailureReason;
  std::string CreatedAt;
  static constexpr auto JsonFields() {
    using T = DedicatedNodeOutput;
    // Marks the keys that vanish when empty. Numbers and flags go without it, so trafficUsedBytes
    // 0 and trafficExhausted false still reach the page as real values.
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(
        json::F("id", &T::ID), json::F("status", &T::Status), json::F("progressStep", &T::ProgressStep),
        json::F("regionId", &T::RegionID), json::F("protocol", &T::Protocol), json::F("serverId", &T::ServerID, E),
        json::F("ipChangesRemaining", &T::IPChangesRemaining), json::F("trafficQuotaBytes", &T::TrafficQuotaBytes),
        json::F("trafficUsedBytes", &T::TrafficUsedBytes), json::F("trafficExhausted", &T::TrafficExhausted),
        json::F("expiresAt", &T::ExpiresAt, E), json::F("graceUntil", &T::GraceUntil, E),
        json::F("failureReason", &T::FailureReason, E), json::F("createdAt", &T::CreatedAt, E));
  }
};

struct DedicatedNodesOutput {
  bool Enabled = false;
  std::string PromoUntil;
  std::vector<DedicatedNodeOutput> Nodes;
  static constexpr auto JsonFields() {
    using T = DedicatedNodesOutput;
    // nodes is written even when the list is empty, so the page can tell "no nodes" from a missing
    // answer.
    return std::make_tuple(json::F("enabled", &T::Enabled), json::F("promoUntil", &T::PromoUntil, json::Omit::kEmpty),
                           json::F("nodes", &T::Nodes));
  }
};

struct DedicatedRegionOutput {
  std::string RegionID;
  std::string Name;
  std::string CountryCode;
  bool Recommended = false;
  bool Available = false;
  int64_t EstimatedReadySeconds = 0;
  static constexpr auto JsonFields() {
    using T = DedicatedRegionOutput;
    // All six keys are sent, so an estimate of 0 seconds appears as 0.
    return std::make_tuple(json::F("regionId", &T::RegionID), json::F("name", &T::Name),
                           json::F("countryCode", &T::CountryCode), json::F("recommended", &T::Recommended),
                           json::F("available", &T::Available),
                           json::F("estimatedReadySeconds", &T::EstimatedReadySeconds));
  }
};

struct DedicatedRegionsOutput {
  std::vector<DedicatedRegionOutput> Regions;
  std::vector<std::string> Protocols;
  std::string PromoUntil;
  int64_t MaxPerUser = 0;
  int64_t IPChangeLimit = 0;
  // One figure for the whole answer, while each DedicatedNodeOutput has a quota of its own.
  int64_t TrafficQuotaBytes = 0;
  int64_t GracePeriodSeconds = 0;
  static constexpr auto JsonFields() {
    using T = DedicatedRegionsOutput;
    constexpr auto E = json::Omit::kEmpty;
    // An empty regions list keeps its key, but an empty protocols list loses it, so the page has
    // to accept protocols as missing.
    return std::make_tuple(json::F("regions", &T::Regions), json::F("protocols", &T::Protocols, E),
                           json::F("promoUntil", &T::PromoUntil, E), json::F("maxPerUser", &T::MaxPerUser),
                           json::F("ipChangeLimit", &T::IPChangeLimit),
                           json::F("trafficQuotaBytes", &T::TrafficQuotaBytes),
                           json::F("gracePeriodSeconds", &T::GracePeriodSeconds));
  }
};

}  // namespace tavro::desktop
