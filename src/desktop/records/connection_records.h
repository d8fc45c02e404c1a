// The records of a connection for the page: the stop's output, the connect
// report's answer and the connect progress the interface polls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "apirecords/records_reports.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/wire_enum.h"
#include "desktop/stores/active_connection_records.h"

namespace tavro::desktop {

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
  std::optional<apirecords::DisconnectRequest> pendingDisconnect;  // never serialised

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
  std::optional<apirecords::QualityProbe> qualityProbe;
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

}  // namespace tavro::desktop
