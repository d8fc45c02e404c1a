// Temporary stand-in for the API records this branch builds on, until the
// records package lands; only the members read here are declared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tavro::api {

struct ServerQuality {
  int64_t LatencyMs = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("latency_ms", &ServerQuality::LatencyMs, json::Omit::kEmpty));
  }
};

struct ServerDisplay {
  int64_t SchemaVersion = 0;
  std::string Category;
  std::string SectionKey;
  std::string SectionTitle;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("schema_version", &ServerDisplay::SchemaVersion, json::Omit::kEmpty),
                           json::F("category", &ServerDisplay::Category, json::Omit::kEmpty),
                           json::F("section_key", &ServerDisplay::SectionKey, json::Omit::kEmpty),
                           json::F("section_title", &ServerDisplay::SectionTitle, json::Omit::kEmpty));
  }
};

struct ServerProtocolEntry {
  std::string Protocol;
  std::string NodeID;
  int64_t Port = 0;
  std::string Status;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("protocol", &ServerProtocolEntry::Protocol),
                           json::F("node_id", &ServerProtocolEntry::NodeID), json::F("port", &ServerProtocolEntry::Port),
                           json::F("status", &ServerProtocolEntry::Status, json::Omit::kEmpty));
  }
};

struct ServerInfo {
  std::string ID;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("id", &ServerInfo::ID, json::Omit::kEmpty)); }
};

struct GroupedServer {
  std::string ID;
  std::string Name;
  bool Locked = false;
  std::string LockedReason;
  std::optional<ServerQuality> Quality;
  bool Recommended = false;
  std::vector<ServerProtocolEntry> Protocols;
  std::vector<ServerInfo> Servers;
  std::optional<ServerDisplay> Display;
};

struct NetworkAccess {
  std::optional<bool> Allowed;
  std::string Mode;
  std::string Reason;
  std::optional<bool> IndependentNodesAllowed;
  std::optional<bool> SharedNodesAllowed;
  std::optional<bool> UpgradePromptRequired;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("allowed", &NetworkAccess::Allowed, json::Omit::kEmpty),
        json::F("mode", &NetworkAccess::Mode, json::Omit::kEmpty),
        json::F("reason", &NetworkAccess::Reason, json::Omit::kEmpty),
        json::F("independent_nodes_allowed", &NetworkAccess::IndependentNodesAllowed, json::Omit::kEmpty),
        json::F("shared_nodes_allowed", &NetworkAccess::SharedNodesAllowed, json::Omit::kEmpty),
        json::F("upgrade_prompt_required", &NetworkAccess::UpgradePromptRequired, json::Omit::kEmpty));
  }
};

struct AutoConnectCandidate {
  std::string NodeID;
};

struct AutoConnectPlan {
  int64_t SchemaVersion = 0;
  std::vector<AutoConnectCandidate> Candidates;
};

struct TrafficStatePlan {
  std::string Code;
};

struct TrafficState {
  bool IsUnlimited = false;
  bool IsExhausted = false;
  int64_t TrafficUsed = 0;
  int64_t TrafficLimit = 0;
  int64_t TrafficRemaining = 0;
  int64_t StateVersion = 0;
  std::string QuotaCycleID;
  std::optional<TrafficStatePlan> Plan;
  std::optional<::tavro::api::NetworkAccess> NetworkAccess;
};

}  // namespace tavro::api
