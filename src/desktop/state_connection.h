// The tunnel the client believes it owns, the connect progress record and
// the last connection state answered to the interface.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "apirecords/records_reports.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/wire_enum.h"

namespace tavro::desktop {

// The one record of the tunnel the client owns (the active-connection store
// extends it and keeps it in "active-connection.json").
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

// Byte counters the daemon reported when it stopped a tunnel.
struct TrafficStatsOutput {
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(F("bytesSent", &TrafficStatsOutput::BytesSent),
                           F("bytesRecv", &TrafficStatsOutput::BytesRecv));
  }
};

// The result of the stops (the traffic concern adds "trafficState").
struct StopTunnelOutput {
  std::string Status;
  TrafficStatsOutput Stats;
  std::string ReportError;
  bool TrafficExceeded = false;
  // The stop succeeded but releasing the network block did not.
  std::string Warning;
  std::optional<api::DisconnectRequest> pendingDisconnect;  // never serialised

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = StopTunnelOutput;
    return std::make_tuple(F("status", &S::Status), F("stats", &S::Stats),
                           F("reportError", &S::ReportError, Omit::kEmpty),
                           F("trafficExceeded", &S::TrafficExceeded, Omit::kEmpty),
                           F("warning", &S::Warning, Omit::kEmpty));
  }
};

// An inner stop: the output stays meaningful when err is set (the report of a
// connection whose daemon stop failed is still queued in it).
struct StopTunnelOutcome {
  StopTunnelOutput out;
  base::Error err;
};

// What the connect report to the service gave back.
struct ConnectReport {
  std::string connectionID;
  std::string status;
  std::optional<api::QualityProbe> qualityProbe;
};

struct ActiveConnectionState {
  // persistMu: taken before mu (never inside it); held while the two files
  // are rewritten from the record as it is at that moment, so the files
  // always end up mirroring the latest record.
  std::mutex persistMu;
  std::mutex mu;  // connectionMu: held only for a copy or one edit
  std::optional<ActiveConnection> active;
};

// Where the connect stands: "idle", "configuring", "connecting", "probing",
// "switching" or "failed"; empty ("kNone") only in the zero record the process
// holds before its first connect. A record replaced whole starts at "idle".
enum class ConnectPhase { kNone, kIdle, kConfiguring, kConnecting, kProbing, kSwitching, kFailed };
inline constexpr base::WireName<ConnectPhase> kConnectPhaseNames[] = {
    {ConnectPhase::kNone, ""},
    {ConnectPhase::kIdle, "idle"},
    {ConnectPhase::kConfiguring, "configuring"},
    {ConnectPhase::kConnecting, "connecting"},
    {ConnectPhase::kProbing, "probing"},
    {ConnectPhase::kSwitching, "switching"},
    {ConnectPhase::kFailed, "failed"},
};
constexpr auto WireNames(ConnectPhase) {
  return std::span(kConnectPhaseNames);
}

// The connect progress as the interface polls it (the connect request
// extends it with its output record).
struct ConnectProgress {
  bool AutoSelect = false;
  bool SoftNotice = false;
  bool PromptAutoSelect = false;
  std::string Pool;
  ConnectPhase Phase = ConnectPhase::kIdle;
  std::string NodeID;
  std::string NodeName;
  int64_t Attempt = 0;
  int64_t TriedNodes = 0;
  bool Switching = false;
  std::string StartedAt;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using P = ConnectProgress;
    return std::make_tuple(F("autoSelect", &P::AutoSelect), F("softNotice", &P::SoftNotice),
                           F("promptAutoSelect", &P::PromptAutoSelect), F("pool", &P::Pool, Omit::kEmpty),
                           F("phase", &P::Phase), F("nodeId", &P::NodeID, Omit::kEmpty),
                           F("nodeName", &P::NodeName, Omit::kEmpty), F("attempt", &P::Attempt),
                           F("triedNodes", &P::TriedNodes), F("switching", &P::Switching),
                           F("startedAt", &P::StartedAt, Omit::kEmpty));
  }
};
using ConnectProgressOutput = ConnectProgress;

struct ConnectProgressState {
  std::mutex mu;  // progressMu: held only for a copy or one edit
  ConnectProgress progress{.Phase = ConnectPhase::kNone};
  // Sees each record that setProgress wrote, under mu (tests follow every
  // phase with it; empty otherwise).
  std::function<void(const ConnectProgress&)> watch;
};

struct ConnectionStateCache {
  std::mutex mu;  // connectionStateMu: held only for a copy or one edit
  std::string last;  // the last state answered from a successful daemon status
};

}  // namespace tavro::desktop
