// The small rules of connection reports: disconnect reasons, which failed
// disconnect reports are worth another try, whether a failed connect report
// may still have created a connection, and what a node error asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::desktop {

// The reason of the bound stop: "stalled", "auto_switch", "probe_failed",
// "app_background" or "network_changed" (trimmed, any case); anything else,
// "tray-quit" and "" included, is "user".
std::string disconnectReasonFor(std::string_view text);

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
