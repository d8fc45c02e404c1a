// The dedicated-node endpoints: servers the service sets up for one account.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"

namespace tavro::api {

struct DedicatedRegion {
  std::string RegionID;
  std::string Name;
  std::string CountryCode;
  bool Recommended = false;
  bool Available = false;
  int64_t EstimatedReadySeconds = 0;
  static constexpr auto JsonFields() {
    using T = DedicatedRegion;
    return std::make_tuple(json::F("region_id", &T::RegionID), json::F("name", &T::Name),
                           json::F("country_code", &T::CountryCode), json::F("recommended", &T::Recommended),
                           json::F("available", &T::Available),
                           json::F("estimated_ready_seconds", &T::EstimatedReadySeconds));
  }
};

struct DedicatedRegionsResponse {
  std::vector<DedicatedRegion> Regions;
  std::vector<std::string> Protocols;
  std::string PromoUntil;
  int64_t MaxPerUser = 0;
  int64_t IPChangeLimit = 0;
  int64_t TrafficQuotaBytes = 0;
  int64_t GracePeriodSeconds = 0;
  static constexpr auto JsonFields() {
    using T = DedicatedRegionsResponse;
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("regions", &T::Regions), json::F("protocols", &T::Protocols, E),
                           json::F("promo_until", &T::PromoUntil, E), json::F("max_per_user", &T::MaxPerUser, E),
                           json::F("ip_change_limit", &T::IPChangeLimit, E),
                           json::F("traffic_quota_bytes", &T::TrafficQuotaBytes, E),
                           json::F("grace_period_seconds", &T::GracePeriodSeconds, E));
  }
};

struct DedicatedNode {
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
    using T = DedicatedNode;
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(
        json::F("id", &T::ID), json::F("status", &T::Status), json::F("progress_step", &T::ProgressStep),
        json::F("region_id", &T::RegionID), json::F("protocol", &T::Protocol), json::F("server_id", &T::ServerID, E),
        json::F("ip_changes_remaining", &T::IPChangesRemaining), json::F("traffic_quota_bytes", &T::TrafficQuotaBytes),
        json::F("traffic_used_bytes", &T::TrafficUsedBytes), json::F("traffic_exhausted", &T::TrafficExhausted),
        json::F("expires_at", &T::ExpiresAt, E), json::F("grace_until", &T::GraceUntil, E),
        json::F("failure_reason", &T::FailureReason, E), json::F("created_at", &T::CreatedAt, E));
  }
};

struct DedicatedNodesResponse {
  std::vector<DedicatedNode> Nodes;
  std::string PromoUntil;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("nodes", &DedicatedNodesResponse::Nodes),
                           json::F("promo_until", &DedicatedNodesResponse::PromoUntil, json::Omit::kEmpty));
  }
};

struct DedicatedCreateRequest {
  std::string RegionID;
  std::string IdempotencyKey;
  std::string Protocol;
  static constexpr auto JsonFields() {
    using T = DedicatedCreateRequest;
    return std::make_tuple(json::F("region_id", &T::RegionID), json::F("idempotency_key", &T::IdempotencyKey),
                           json::F("protocol", &T::Protocol, json::Omit::kEmpty));
  }
};

struct DedicatedNodeEnvelope {
  DedicatedNode Node;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("node", &DedicatedNodeEnvelope::Node)); }
};

// A single-node operation bound to a service record.
using DedicatedNodeOperation = std::function<Result<DedicatedNode>(const Context&, const std::string& nodeID)>;

class DedicatedNodeService {
 public:
  DedicatedNodeService() = default;
  explicit DedicatedNodeService(std::shared_ptr<Client> c) : client_(std::move(c)) {}
  bool has_client() const { return client_ != nullptr; }

  Result<DedicatedRegionsResponse> Regions(const Context& ctx) const;
  Result<DedicatedNodesResponse> List(const Context& ctx) const;
  Result<DedicatedNode> Create(const Context& ctx, const DedicatedCreateRequest& req) const;
  Result<DedicatedNode> Get(const Context& ctx, const std::string& nodeID) const;
  Result<DedicatedNode> ReplaceIP(const Context& ctx, const std::string& nodeID) const;
  Result<DedicatedNode> Delete(const Context& ctx, const std::string& nodeID) const;

  DedicatedNodeOperation GetOperation() const;

 private:
  std::shared_ptr<Client> client_;
};

// The service has the feature switched off: a 404 without a business code.
bool IsDedicatedFeatureOff(const Error& err);

}  // namespace tavro::api
