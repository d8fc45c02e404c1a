// The records of the active-connection store: the connection the client
// owns and the orphan candidate of a free shared node.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace tavro::desktop {

// The one record of the tunnel the client owns, kept in
// "active-connection.json".
struct ActiveConnection {
  std::string AutoPool;  // empty for a manual connection
  std::string NodeID;
  std::string Name;
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string Protocol;
  std::string Category;
  std::string SectionKey;
  std::string ConnectionID;
  std::string RequestID;
  std::string DeviceID;
  base::Time StartedAt;
  int64_t ProbeSuccess = 0;
  uint64_t Generation = 0;
  std::string EndReason;
  std::string Endpoint;  // in memory only

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using A = ActiveConnection;
    return std::make_tuple(
        F("autoPool", &A::AutoPool, Omit::kEmpty), F("nodeId", &A::NodeID), F("name", &A::Name, Omit::kEmpty),
        F("country", &A::Country, Omit::kEmpty), F("countryCode", &A::CountryCode, Omit::kEmpty),
        F("city", &A::City, Omit::kEmpty), F("protocol", &A::Protocol, Omit::kEmpty),
        F("category", &A::Category, Omit::kEmpty), F("sectionKey", &A::SectionKey, Omit::kEmpty),
        F("connectionId", &A::ConnectionID, Omit::kEmpty), F("requestId", &A::RequestID, Omit::kEmpty),
        F("deviceId", &A::DeviceID, Omit::kEmpty), F("startedAt", &A::StartedAt),
        F("probeSuccess", &A::ProbeSuccess), F("generation", &A::Generation),
        F("endReason", &A::EndReason, Omit::kEmpty));
  }
};

// What "orphan-candidate.json" keeps of a connection to a free shared node,
// so that a tunnel left behind can be settled after a restart.
struct OrphanCandidate {
  std::string ConnectionID;
  std::string RequestID;
  std::string NodeID;
  std::string DeviceID;
  std::string UserID;
  base::Time StartedAt;

  // A node and a user, and at least one of the two identifiers.
  bool Valid() const { return !NodeID.empty() && !UserID.empty() && (!ConnectionID.empty() || !RequestID.empty()); }

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using O = OrphanCandidate;
    return std::make_tuple(F("connectionId", &O::ConnectionID, Omit::kEmpty),
                           F("requestId", &O::RequestID, Omit::kEmpty), F("nodeId", &O::NodeID),
                           F("deviceId", &O::DeviceID, Omit::kEmpty), F("userId", &O::UserID),
                           F("startedAt", &O::StartedAt));
  }
};

}  // namespace tavro::desktop
