// Connection reports of the control-plane API: connect and disconnect
// reports, quality probes, node observations and product activity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apirecords/records_account.h"
#include "base/json.h"

namespace tavro::apirecords {

// The report that a tunnel to a node is (about to be) up.
struct ConnectRequest {
  std::string NodeID;
  std::string Product;
  std::string Platform;
  std::string DeviceID;
  std::string DeviceName;
  std::string AppVersion;
  std::string RequestID;

  // The texts are the JSON member names, separate from the C++ names: renaming a field leaves the
  // JSON alone, while editing a text changes it. A field missing from this list is not seen by
  // code that reads or writes through it.
  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ConnectRequest;
    // node_id alone has no kEmpty mark, so it belongs in the JSON even when it is empty.
    return std::make_tuple(json::F("node_id", &T::NodeID), json::F("product", &T::Product, E),
                           json::F("platform", &T::Platform, E), json::F("device_id", &T::DeviceID, E),
                           json::F("device_name", &T::DeviceName, E), json::F("app_version", &T::AppVersion, E),
                           json::F("request_id", &T::RequestID, E));
  }
};

// The instruction to prove the path through the tunnel. Token is a
// credential: log String(), never the record's JSON.
struct QualityProbe {
  std::string Endpoint;
  std::string Token;
  std::string ConnectionID;
  std::string NodeID;
  // Not part of String(), so a log line does not show which fingerprint the probe was for.
  std::string ConfigFingerprint;
  // Plain text, not parsed on decoding. Code that compares it with a clock must parse it first and
  // cope with an empty or malformed value.
  std::string ExpiresAt;

  // Summary for diagnostics, with the token redacted.
  std::string String() const;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = QualityProbe;
    return std::make_tuple(json::F("endpoint", &T::Endpoint, E), json::F("token", &T::Token, E),
                           json::F("connection_id", &T::ConnectionID, E), json::F("node_id", &T::NodeID, E),
                           json::F("config_fingerprint", &T::ConfigFingerprint, E),
                           json::F("expires_at", &T::ExpiresAt, E));
  }
};

struct ConnectResponse {
  std::string ConnectionID;
  std::string Status;
  // The type is written with its namespace because the member has the same name: inside the struct
  // a plain QualityProbe would change its meaning to the field. Test the optional before reading
  // the token.
  std::optional<apirecords::QualityProbe> QualityProbe;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ConnectResponse;
    return std::make_tuple(json::F("connection_id", &T::ConnectionID, E), json::F("status", &T::Status, E),
                           json::F("quality_probe", &T::QualityProbe, E));
  }
};

// The report that a connection ended (bytes; Duration in whole seconds).
struct DisconnectRequest {
  std::string NodeID;
  std::string ConnectionID;
  std::string DeviceID;
  std::string RequestID;
  // The byte counts and Duration start at 0 and carry no kEmpty mark, so a connection that moved
  // nothing still reports its zeros.
  int64_t BytesSent = 0;
  int64_t BytesRecv = 0;
  int64_t Duration = 0;
  std::string DisconnectEventID;
  // The record stores this text and NetworkType as given. The two Normalize functions below have
  // to be called by whoever fills it: " Stalled " gives "stalled", and an unlisted reason gives
  // "other".
  std::string DisconnectReason;
  std::string NetworkType;
  // Unset and 0 are different states: no count at all, or a count of no successes.
  std::optional<int64_t> ProbeSuccessCount;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = DisconnectRequest;
    return std::make_tuple(json::F("node_id", &T::NodeID), json::F("connection_id", &T::ConnectionID, E),
                           json::F("device_id", &T::DeviceID, E), json::F("request_id", &T::RequestID, E),
                           json::F("bytes_sent", &T::BytesSent), json::F("bytes_recv", &T::BytesRecv),
                           json::F("duration", &T::Duration), json::F("disconnect_event_id", &T::DisconnectEventID),
                           json::F("disconnect_reason", &T::DisconnectReason), json::F("network_type", &T::NetworkType),
                           json::F("probe_success_count", &T::ProbeSuccessCount, E));
  }
};

// The reason, trimmed and in lower case, when it is one the service knows;
// anything else (the empty text included) becomes "other".
std::string NormalizeDisconnectReason(std::string_view reason);
// "wifi", "cellular" or "ethernet" (trimmed, lower case); else "unknown".
std::string NormalizeNetworkType(std::string_view networkType);

struct DisconnectResponse {
  std::string Message;
  // Qualified for the same reason as QualityProbe in ConnectResponse; the type itself comes from
  // records_account.h.
  std::optional<apirecords::TrafficState> TrafficState;
  std::string DisconnectTrafficMode;
  std::string TrafficAuthoritativeSource;
  // Testing the optional asks whether a value came, not whether it is true: "if (TrafficExceeded)"
  // also passes for a received false. Use value_or(false) where a missing value should count as
  // no. The same holds for Deduplicated.
  std::optional<bool> TrafficExceeded;
  std::optional<bool> Deduplicated;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = DisconnectResponse;
    return std::make_tuple(json::F("message", &T::Message, E), json::F("traffic_state", &T::TrafficState, E),
                           json::F("disconnect_traffic_mode", &T::DisconnectTrafficMode, E),
                           json::F("traffic_authoritative_source", &T::TrafficAuthoritativeSource, E),
                           json::F("traffic_exceeded", &T::TrafficExceeded, E),
                           json::F("deduplicated", &T::Deduplicated, E));
  }
};

// The answer to a quality probe. Token is a credential: log String().
struct NodeProbeRequest {
  // Token, ConnectionID, NodeID and ConfigFingerprint have counterparts of the same names in
  // QualityProbe; DeviceID and LatencyMs exist only on this side.
  std::string Token;
  std::string ConnectionID;
  std::string NodeID;
  std::string DeviceID;
  std::string ConfigFingerprint;
  // In milliseconds. Being optional, it keeps a measured 0 apart from no measurement.
  std::optional<int64_t> LatencyMs;

  // Summary for diagnostics, with the token redacted.
  std::string String() const;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = NodeProbeRequest;
    // token has no kEmpty mark here, though it has one in QualityProbe: an answer built without a
    // token shows an empty text instead of lacking the member.
    return std::make_tuple(json::F("token", &T::Token), json::F("connection_id", &T::ConnectionID, E),
                           json::F("node_id", &T::NodeID, E), json::F("device_id", &T::DeviceID, E),
                           json::F("config_fingerprint", &T::ConfigFingerprint, E),
                           json::F("latency_ms", &T::LatencyMs, E));
  }
};

struct NodeProbeResponse {
  // Has three states: not stated, false and true. A bare test of the optional accepts false as
  // well, so read the value inside.
  std::optional<bool> Verified;
  std::string Message;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("verified", &NodeProbeResponse::Verified, E),
                           json::F("message", &NodeProbeResponse::Message, E));
  }
};

// One observation of a failing or recovering node.
struct NodeObservationRequest {
  std::string EventID;
  std::string ConnectionID;
  std::string NodeID;
  std::string ConfigFingerprint;
  std::string FailureStage;
  std::string Outcome;
  std::string DeviceID;
  std::string Platform;
  std::string AppVersion;
  // ObservedAt and OccurredAt are separate unparsed texts; setting one does not fill the other.
  std::string ObservedAt;
  std::string Phase;
  std::string OccurredAt;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = NodeObservationRequest;
    // event_id, node_id and failure_stage are the members without the kEmpty mark, so they stay in
    // the JSON even when nobody filled them.
    return std::make_tuple(json::F("event_id", &T::EventID), json::F("connection_id", &T::ConnectionID, E),
                           json::F("node_id", &T::NodeID), json::F("config_fingerprint", &T::ConfigFingerprint, E),
                           json::F("failure_stage", &T::FailureStage), json::F("outcome", &T::Outcome, E),
                           json::F("device_id", &T::DeviceID, E), json::F("platform", &T::Platform, E),
                           json::F("app_version", &T::AppVersion, E), json::F("observed_at", &T::ObservedAt, E),
                           json::F("phase", &T::Phase, E), json::F("occurred_at", &T::OccurredAt, E));
  }
};

// One product-activity event.
struct ActivityRequest {
  std::string InstallID;
  // Leave this empty when no choice is known: storing false would state a refusal, which is a
  // different value from none.
  std::optional<bool> AnalyticsConsent;
  std::string Event;
  std::string Trigger;
  std::string Result;
  std::string Variant;
  std::string PaywallID;
  std::string PlanID;
  std::string EventID;
  std::string OccurredAt;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ActivityRequest;
    // event is the one member without the kEmpty mark, so even a record with nothing filled in
    // encodes an empty event.
    return std::make_tuple(
        json::F("install_id", &T::InstallID, E), json::F("analytics_consent", &T::AnalyticsConsent, E),
        json::F("event", &T::Event), json::F("trigger", &T::Trigger, E), json::F("result", &T::Result, E),
        json::F("variant", &T::Variant, E), json::F("paywall_id", &T::PaywallID, E), json::F("plan_id", &T::PlanID, E),
        json::F("event_id", &T::EventID, E), json::F("occurred_at", &T::OccurredAt, E));
  }
};

// The generic answer that carries at most a message.
struct MessageResponse {
  // Empty both when the member was missing and when it held an empty text; afterwards the two
  // cannot be told apart.
  std::string Message;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("message", &MessageResponse::Message, json::Omit::kEmpty));
  }
};

}  // namespace tavro::apirecords
