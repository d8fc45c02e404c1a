// The small rules of connection reports: disconnect reasons, which failed
// disconnect reports are worth another try, whether a failed connect report
// may still have created a connection, and what a node error asks for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wire_enum.h"
#include "ipc/records.h"

namespace tavro::desktop {

// Why a connection ended, as its disconnect report gives it. A reason kept in
// "active-connection.json" may be any text: it is a DisconnectReasonValue.
enum class DisconnectReason {
  kUnknown,
  kUser,
  kOther,
  kStalled,
  kAutoSwitch,
  kProbeFailed,
  kAppBackground,
  kQuotaExceeded,
  kSystemRevoked,
  kNetworkChanged,
  kSessionExpired,
};
inline constexpr base::WireName<DisconnectReason> kDisconnectReasonNames[] = {
    {DisconnectReason::kUser, "user"},
    {DisconnectReason::kOther, "other"},
    {DisconnectReason::kStalled, "stalled"},
    {DisconnectReason::kAutoSwitch, "auto_switch"},
    {DisconnectReason::kProbeFailed, "probe_failed"},
    {DisconnectReason::kAppBackground, "app_background"},
    {DisconnectReason::kQuotaExceeded, "quota_exceeded"},
    {DisconnectReason::kSystemRevoked, "system_revoked"},
    {DisconnectReason::kNetworkChanged, "network_changed"},
    {DisconnectReason::kSessionExpired, "session_expired"},
};
constexpr auto WireNames(DisconnectReason) {
  return std::span(kDisconnectReasonNames);
}
using DisconnectReasonValue = base::OpenEnum<DisconnectReason>;

// The reason of the bound stop: "stalled", "auto_switch", "probe_failed",
// "app_background" or "network_changed" (trimmed, any case); anything else,
// "tray-quit" and "" included, is "user".
DisconnectReason disconnectReasonFor(std::string_view text);

// How a connection the client did not end itself is settled: the trigger
// written with it and the reason reported. In order: an exhausted recovery
// ("recovery_exhausted", "stalled"), the reason the record keeps
// ("recorded_end_reason"), a revocation by the system ("system_disconnect",
// "system_revoked"), else ("service_not_connected", "other").
struct LostConnectionEnd {
  std::string trigger;
  DisconnectReasonValue reason;
};
LostConnectionEnd lostConnectionEnd(const ipc::StatusResult& status, const std::string& recordedReason);

// A failed disconnect report is sent again later: a transport failure, 429 or
// a 5xx answer. Success, an invalid session and other answers are final.
bool shouldRetryDisconnect(const base::Error& err);

// Whether a failed connect report may still have created the connection on
// the service (then its clean-up reports a disconnect).
bool ownedConnectMayHaveCommitted(const base::Error& err, std::string_view requestID);

// A daemon byte counter as the service's signed 64-bit field: values of 2^63
// and above are sent as 2^63-1.
int64_t cappedCounter(uint64_t value);

// What a node-related API error asks for.
enum class NodeErrorAction {
  kNone,
  kTrafficAndServers,   // traffic exceeded: fetch the traffic state, then refresh the servers
  kServers,             // 404, or 403 "upgrade required": refresh the servers
  kOfflineAndServers,   // 503 "EXTERNAL_NODE_OFFLINE": remember the node, refresh the servers
};
NodeErrorAction nodeErrorAction(const base::Error& err);

// The "connection_ownership" error of a connect the service did not record as
// this device's.
base::Error connectionOwnershipError();

}  // namespace tavro::desktop
