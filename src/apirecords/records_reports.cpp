/*
 * Reduces report texts to fixed word lists and builds log summaries of the probe records that show
 * only whether a token is set. Both normalizers share one trim, lower-case and look-up helper and
 * differ in word list and fallback.
 */
#include "apirecords/records_reports.h"

#include <array>

#include "base/strings.h"

namespace tavro::apirecords {

namespace {
// The count must match the entries: a spare slot would be an empty text, and blank input would
// match it instead of falling back.
constexpr std::array<std::string_view, 10> kDisconnectReasons{
    "user",           "other",          "stalled",        "auto_switch",     "probe_failed",
    "app_background", "quota_exceeded", "system_revoked", "network_changed", "session_expired",
};
constexpr std::array<std::string_view, 3> kNetworkTypes{"wifi", "cellular", "ethernet"};

template <size_t N>
std::string normalized(std::string_view text, const std::array<std::string_view, N>& known, std::string_view fallback) {
  // Only the input is folded, so the lists must stay in lower case: " WiFi " becomes "wifi" and
  // matches.
  std::string v = base::ToLower(base::TrimSpace(text));
  for (std::string_view k : known)
    if (v == k) return v;
  return std::string(fallback);
}

const char* secretMark(const std::string& s) {
  return s.empty() ? "<empty>" : "<redacted>";
}
}  // namespace

std::string NormalizeDisconnectReason(std::string_view reason) {
  return normalized(reason, kDisconnectReasons, "other");
}

std::string NormalizeNetworkType(std::string_view networkType) {
  return normalized(networkType, kNetworkTypes, "unknown");
}

std::string QualityProbe::String() const {
  return "QualityProbe{endpoint=" + Endpoint + ", connection_id=" + ConnectionID + ", node_id=" + NodeID +
         ", expires_at=" + ExpiresAt + ", token=" + secretMark(Token) + "}";
}

std::string NodeProbeRequest::String() const {
  std::string out = "NodeProbeRequest{connection_id=" + ConnectionID + ", node_id=" + NodeID;
  // Tests presence, not value: a latency of 0 is still printed.
  if (LatencyMs) out += ", latency_ms=" + std::to_string(*LatencyMs);
  return out + ", token=" + secretMark(Token) + "}";
}

}  // namespace tavro::apirecords
