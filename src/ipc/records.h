// Parameter and result records of the daemon protocol. Keys and their order
// are part of the wire format: each table lists the members in the order the
// daemon expects them, and Omit::kEmpty marks the keys left out when empty
// (false, zero, "", an empty list or map, an absent optional or record).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/wire_enum.h"

namespace tavro::ipc {

using json::F;
using json::Omit;

// The tunnel's status as the daemon sets it. The daemon may add statuses:
// one the table lacks is kept as kUnknown with its text (see StatusValue).
enum class Status { kUnknown, kConnected, kConnecting, kDisconnecting, kDisconnected, kFailed };
inline constexpr base::WireName<Status> kStatusNames[] = {
    {Status::kConnected, "connected"},
    {Status::kConnecting, "connecting"},
    {Status::kDisconnecting, "disconnecting"},
    {Status::kDisconnected, "disconnected"},
    {Status::kFailed, "failed"},
};
constexpr auto WireNames(Status) {
  return std::span(kStatusNames);
}
// A status as the daemon sent it.
using StatusValue = base::OpenEnum<Status>;

// ---- Parameter records (written by the client) ----

// The routing choice built into the engine configuration.
struct RoutingSelection {
  std::string preferences_digest;
  std::string mode;  // "global", "rules" or "direct"
  std::string template_id;
  uint64_t version = 0;    // the client's selection counter, from 1
  std::string request_id;  // "routing-" + version

  static constexpr auto JsonFields() {
    return std::make_tuple(F("preferencesDigest", &RoutingSelection::preferences_digest, Omit::kEmpty),
                           F("mode", &RoutingSelection::mode),
                           F("templateId", &RoutingSelection::template_id, Omit::kEmpty),
                           F("version", &RoutingSelection::version), F("requestId", &RoutingSelection::request_id));
  }
};

struct StartTunnelParams {
  bool auto_select = false;
  std::vector<std::string> bypass_hosts;   // control-plane hosts kept outside the tunnel
  std::vector<std::string> probe_targets;  // from the remote configuration
  bool keep_connected = false;
  std::optional<bool> allow_lan;  // always set by the client
  bool kill_switch = false;
  std::string config_json;  // the complete tunnel description
  std::string protocol;     // "wireguard", or empty for the proxy engine
  std::string node_id;
  std::string connection_id;                // set when the connection was reported ahead of the tunnel
  std::optional<RoutingSelection> routing;  // absent for WireGuard

  static constexpr auto JsonFields() {
    using S = StartTunnelParams;
    return std::make_tuple(
        F("autoSelect", &S::auto_select, Omit::kEmpty), F("bypassHosts", &S::bypass_hosts, Omit::kEmpty),
        F("probeTargets", &S::probe_targets, Omit::kEmpty), F("keepConnected", &S::keep_connected, Omit::kEmpty),
        F("allowLAN", &S::allow_lan, Omit::kEmpty), F("killSwitch", &S::kill_switch, Omit::kEmpty),
        F("configJson", &S::config_json), F("protocol", &S::protocol, Omit::kEmpty), F("nodeId", &S::node_id),
        F("connectionId", &S::connection_id, Omit::kEmpty), F("routing", &S::routing, Omit::kEmpty));
  }
};

struct StopTunnelParams {
  std::string attempt_id;  // empty: stop whatever tunnel runs
  std::string reason;      // "auto-switch", "policy", "switching", "tray-quit", ...

  static constexpr auto JsonFields() {
    return std::make_tuple(F("attempt_id", &StopTunnelParams::attempt_id, Omit::kEmpty),
                           F("reason", &StopTunnelParams::reason, Omit::kEmpty));
  }
};

struct UpdateGeoAssetsParams {
  std::vector<std::string> base_urls;
  std::map<std::string, std::string> explicit_urls;  // "geoip.dat"/"geosite.dat" -> address

  static constexpr auto JsonFields() {
    return std::make_tuple(F("baseUrls", &UpdateGeoAssetsParams::base_urls, Omit::kEmpty),
                           F("explicitUrls", &UpdateGeoAssetsParams::explicit_urls, Omit::kEmpty));
  }
};

struct ApplyKillSwitchParams {
  std::vector<std::string> bypass_hosts;
  std::optional<bool> allow_lan;
  bool enabled = false;
  std::string mode;
  bool user_release = false;

  // The one form the client sends: release the block after the client stopped
  // the tunnel itself ({"enabled":false,"mode":"disconnected","userRelease":true}).
  static ApplyKillSwitchParams ReleaseAfterStop() {
    ApplyKillSwitchParams p;
    p.mode = "disconnected";
    p.user_release = true;
    return p;
  }

  static constexpr auto JsonFields() {
    using S = ApplyKillSwitchParams;
    return std::make_tuple(F("bypassHosts", &S::bypass_hosts, Omit::kEmpty), F("allowLAN", &S::allow_lan, Omit::kEmpty),
                           F("enabled", &S::enabled), F("mode", &S::mode),
                           F("userRelease", &S::user_release, Omit::kEmpty));
  }
};

struct SetKeepConnectedParams {
  bool enabled = false;
  std::optional<bool> wake_refresh_enabled;  // always set by the client

  static constexpr auto JsonFields() {
    return std::make_tuple(F("enabled", &SetKeepConnectedParams::enabled),
                           F("wake_refresh_enabled", &SetKeepConnectedParams::wake_refresh_enabled, Omit::kEmpty));
  }
};

struct UpdateTunnelPolicyParams {
  std::optional<bool> allow_lan;  // always set by the client
  bool kill_switch = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(F("allowLAN", &UpdateTunnelPolicyParams::allow_lan, Omit::kEmpty),
                           F("killSwitch", &UpdateTunnelPolicyParams::kill_switch));
  }
};

struct NotifyTunnelRecoveryParams {
  std::string trigger;  // "network_back"

  static constexpr auto JsonFields() { return std::make_tuple(F("trigger", &NotifyTunnelRecoveryParams::trigger)); }
};

struct BeginRecoverySwitchParams {
  uint64_t recovery_generation = 0;
  std::string node_id;

  static constexpr auto JsonFields() {
    return std::make_tuple(F("recoveryGeneration", &BeginRecoverySwitchParams::recovery_generation),
                           F("nodeId", &BeginRecoverySwitchParams::node_id));
  }
};

struct EndRecoverySwitchParams {
  uint64_t recovery_generation = 0;
  std::string node_id;
  std::string connection_id;  // of the new connection; empty when none was published
  bool success = false;

  static constexpr auto JsonFields() {
    using S = EndRecoverySwitchParams;
    return std::make_tuple(F("recoveryGeneration", &S::recovery_generation), F("nodeId", &S::node_id),
                           F("connectionId", &S::connection_id, Omit::kEmpty), F("success", &S::success));
  }
};

struct UpdateRoutingParams {
  std::string session_id;
  RoutingSelection selection;
  std::string config_json;  // {"routing": {...}}
  std::string deadline;     // RFC 3339, UTC, with fraction

  static constexpr auto JsonFields() {
    using S = UpdateRoutingParams;
    return std::make_tuple(F("sessionId", &S::session_id), F("selection", &S::selection),
                           F("configJson", &S::config_json), F("deadline", &S::deadline, Omit::kEmpty));
  }
};

// ---- Result records (written by the daemon) ----

struct TrafficStats {
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(F("bytesSent", &TrafficStats::bytes_sent), F("bytesRecv", &TrafficStats::bytes_recv));
  }
};

struct TunnelAttemptEvidence {
  std::string state;  // "connected", "stopped", "failed", ...
  std::string started_at;
  std::string startup_deadline;
  std::string terminal_at;
  std::string cleanup_trigger;
  std::string failure_reason;  // "cleanup_failed": the daemon could not clean the attempt up
  std::map<std::string, int64_t> phase_ms;

  static constexpr auto JsonFields() {
    using S = TunnelAttemptEvidence;
    return std::make_tuple(F("state", &S::state), F("started_at", &S::started_at),
                           F("startup_deadline", &S::startup_deadline), F("terminal_at", &S::terminal_at, Omit::kEmpty),
                           F("cleanup_trigger", &S::cleanup_trigger, Omit::kEmpty),
                           F("failure_reason", &S::failure_reason, Omit::kEmpty), F("phase_ms", &S::phase_ms));
  }
};

struct RecoveryDiagnostic {
  std::string at;
  std::string node_id;
  std::string trigger;
  std::string step;  // "system": a teardown the system caused
  int64_t attempt = 0;
  std::string result;

  static constexpr auto JsonFields() {
    using S = RecoveryDiagnostic;
    return std::make_tuple(F("at", &S::at), F("nodeId", &S::node_id), F("trigger", &S::trigger), F("step", &S::step),
                           F("attempt", &S::attempt, Omit::kEmpty), F("result", &S::result));
  }
};

// The routing state inside the daemon: the selection's keys at the top level
// of the object, followed by the daemon's own facts.
struct RoutingSnapshot {
  RoutingSelection selection;
  std::string session_id;
  std::string config_digest;
  int64_t rule_count = 0;
  std::string default_outbound;
  bool sniffing = false;
  std::string geo_version;
  bool geo_ready = false;
  std::string geo_updated_at;

  static constexpr auto JsonFields() {
    using S = RoutingSnapshot;
    return std::make_tuple(F("sessionId", &S::session_id), F("configDigest", &S::config_digest),
                           F("ruleCount", &S::rule_count), F("defaultOutbound", &S::default_outbound),
                           F("sniffing", &S::sniffing), F("geoVersion", &S::geo_version, Omit::kEmpty),
                           F("geoReady", &S::geo_ready), F("geoUpdatedAt", &S::geo_updated_at, Omit::kEmpty));
  }
  static base::Error FromJson(const json::Value& v, RoutingSnapshot& out) {
    if (base::Error e = json::DecodeFields(v, out.selection)) return e;
    return json::DecodeFields(v, out);
  }
  json::Value ToJson() const {
    json::Value obj = json::Value::object();
    json::EncodeFields(selection, obj);
    json::EncodeFields(*this, obj);
    return obj;
  }
};

// The tunnel status: reply of GetStatus and of the recovery, policy and
// keep-connected methods. Every key but "status" is left out when empty.
struct StatusResult {
  bool stall_suspected = false;
  bool stall_confirmed = false;
  std::string stall_confirmed_at;
  std::string last_payload_at;
  bool recovery_action_ready = false;
  bool recovery_action_claimed = false;
  double downlink_idle_seconds = 0;
  std::string attempt_id;
  std::optional<TunnelAttemptEvidence> attempt;
  std::vector<RecoveryDiagnostic> recovery_diagnostics;
  bool recovering = false;
  int64_t recovery_attempt = 0;
  uint64_t recovery_generation = 0;
  std::string recovery_trigger;
  std::string recovery_result;  // "same_node", "switched", "failed", "cancelled"
  bool recovery_switch_ready = false;
  std::string recovery_node_id;
  std::optional<RoutingSnapshot> routing;
  std::string core_failure;  // "reality_handshake_failed", "tcp_timeout", ...
  std::string last_probe_ok_at;
  StatusValue status;
  std::string error;

  static constexpr auto JsonFields() {
    using S = StatusResult;
    constexpr Omit e = Omit::kEmpty;
    return std::make_tuple(F("stallSuspected", &S::stall_suspected, e), F("stallConfirmed", &S::stall_confirmed, e),
                           F("stallConfirmedAt", &S::stall_confirmed_at, e), F("lastPayloadAt", &S::last_payload_at, e),
                           F("recoveryActionReady", &S::recovery_action_ready, e),
                           F("recoveryActionClaimed", &S::recovery_action_claimed, e),
                           F("downlinkIdleSeconds", &S::downlink_idle_seconds, e), F("attempt_id", &S::attempt_id, e),
                           F("attempt", &S::attempt, e), F("recoveryDiagnostics", &S::recovery_diagnostics, e),
                           F("recovering", &S::recovering, e), F("recoveryAttempt", &S::recovery_attempt, e),
                           F("recoveryGeneration", &S::recovery_generation, e),
                           F("recoveryTrigger", &S::recovery_trigger, e), F("recoveryResult", &S::recovery_result, e),
                           F("recoverySwitchReady", &S::recovery_switch_ready, e),
                           F("recoveryNodeId", &S::recovery_node_id, e), F("routing", &S::routing, e),
                           F("core_failure", &S::core_failure, e), F("lastProbeOkAt", &S::last_probe_ok_at, e),
                           F("status", &S::status), F("error", &S::error, e));
  }
};

struct StartTunnelResult {
  std::string attempt_id;
  StatusValue status;

  static constexpr auto JsonFields() {
    return std::make_tuple(F("attempt_id", &StartTunnelResult::attempt_id), F("status", &StartTunnelResult::status));
  }
};

struct StopTunnelResult {
  std::string attempt_id;
  StatusValue status;
  TrafficStats stats;

  static constexpr auto JsonFields() {
    return std::make_tuple(F("attempt_id", &StopTunnelResult::attempt_id, Omit::kEmpty),
                           F("status", &StopTunnelResult::status), F("stats", &StopTunnelResult::stats));
  }
};

struct XrayVersionResult {
  std::string version;

  static constexpr auto JsonFields() { return std::make_tuple(F("version", &XrayVersionResult::version)); }
};

struct GeoAssetFileStatus {
  std::string name;
  std::string path;
  bool exists = false;
  int64_t size_bytes = 0;
  bool ready = false;
  std::string updated_at;

  static constexpr auto JsonFields() {
    using S = GeoAssetFileStatus;
    return std::make_tuple(F("name", &S::name), F("path", &S::path), F("exists", &S::exists),
                           F("sizeBytes", &S::size_bytes), F("ready", &S::ready),
                           F("updatedAt", &S::updated_at, Omit::kEmpty));
  }
};

struct GeoAssetStatusResult {
  std::string directory;
  bool ready = false;  // every file is ready
  std::vector<GeoAssetFileStatus> files;
  std::string error;

  static constexpr auto JsonFields() {
    using S = GeoAssetStatusResult;
    return std::make_tuple(F("directory", &S::directory), F("ready", &S::ready), F("files", &S::files),
                           F("error", &S::error, Omit::kEmpty));
  }
};

struct ApplyKillSwitchResult {
  bool enabled = false;
  std::string mode;

  static constexpr auto JsonFields() {
    return std::make_tuple(F("enabled", &ApplyKillSwitchResult::enabled), F("mode", &ApplyKillSwitchResult::mode));
  }
};

// "checked" false: no probe ran; "checked" and "passed": confirmed; "checked"
// alone: the probe failed.
struct ProbeTunnelResult {
  bool passed = false;
  bool checked = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(F("passed", &ProbeTunnelResult::passed), F("checked", &ProbeTunnelResult::checked));
  }
};

struct RoutingUpdateResult {
  bool applied = false;
  std::string reason;
  std::optional<RoutingSnapshot> current;

  static constexpr auto JsonFields() {
    return std::make_tuple(F("applied", &RoutingUpdateResult::applied),
                           F("reason", &RoutingUpdateResult::reason, Omit::kEmpty),
                           F("current", &RoutingUpdateResult::current, Omit::kEmpty));
  }
};

// The result of a method without a result record: any JSON object or null
// passes, every other value fails the call.
struct NoResult {
  static constexpr auto JsonFields() { return std::tuple<>(); }
};

}  // namespace tavro::ipc
