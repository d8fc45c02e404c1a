// Dedicated nodes: servers the service rents to one account. The client
// lists them, offers the regions, and asks the service to create, refresh,
// re-address and delete them; every call is session-aware and the whole
// feature is switched by a remote flag.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/dedicated_nodes.h"
#include "auth/session_coordinator.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tavro::desktop {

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
  int64_t TrafficQuotaBytes = 0;
  int64_t GracePeriodSeconds = 0;
  static constexpr auto JsonFields() {
    using T = DedicatedRegionsOutput;
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("regions", &T::Regions), json::F("protocols", &T::Protocols, E),
                           json::F("promoUntil", &T::PromoUntil, E), json::F("maxPerUser", &T::MaxPerUser),
                           json::F("ipChangeLimit", &T::IPChangeLimit),
                           json::F("trafficQuotaBytes", &T::TrafficQuotaBytes),
                           json::F("gracePeriodSeconds", &T::GracePeriodSeconds));
  }
};

DedicatedNodeOutput dedicatedNodeOutput(const api::DedicatedNode& n);
DedicatedRegionsOutput dedicatedRegionsOutput(const api::DedicatedRegionsResponse& r);

// The fixed errors (AppError values).
base::Error dedicatedFeatureOffError();
base::Error dedicatedInvalidCreateError();
base::Error dedicatedNodeIDMissingError();

struct DedicatedNodesOptions {
  // The remote flag "dedicated_nodes_enabled" for the product "tavro";
  // absent: off.
  std::function<bool()> enabled;
  // Runs a call under a valid session of the scope (raw errors).
  std::function<base::Error(const base::Context&, auth::EndpointClass,
                            const std::function<base::Error(const base::Context&)>&)>
      authed;
  api::DedicatedNodeService service;
};

class DedicatedNodes {
 public:
  explicit DedicatedNodes(DedicatedNodesOptions opts);

  base::Result<DedicatedNodesOutput> GetDedicatedNodes(const base::Context& ctx);
  base::Result<DedicatedRegionsOutput> GetDedicatedRegions(const base::Context& ctx);
  base::Result<DedicatedNodeOutput> CreateDedicatedNode(const base::Context& ctx, const std::string& region,
                                                        const std::string& protocol, const std::string& key);
  base::Result<DedicatedNodeOutput> GetDedicatedNode(const base::Context& ctx, const std::string& id);
  base::Result<DedicatedNodeOutput> ReplaceDedicatedNodeIP(const base::Context& ctx, const std::string& id);
  base::Result<DedicatedNodeOutput> DeleteDedicatedNode(const base::Context& ctx, const std::string& id);

 private:
  using NodeCall = base::Result<api::DedicatedNode> (api::DedicatedNodeService::*)(const base::Context&,
                                                                                  const std::string&) const;
  bool dedicatedEnabled() const;
  static base::Error dedicatedError(const base::Error& err);
  base::Error run(const base::Context& ctx, auth::EndpointClass scope,
                  const std::function<base::Error(const base::Context&)>& call);
  base::Result<DedicatedNodeOutput> dedicatedNodeCall(const base::Context& ctx, const std::string& id,
                                                      auth::EndpointClass scope, NodeCall call);

  const DedicatedNodesOptions opts_;
};

}  // namespace tavro::desktop
