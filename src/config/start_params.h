// The daemon's StartTunnel request for a prepared connection, made in one
// place for every caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/preparer.h"
#include "ipc/records.h"

namespace tavro::config {

// What the attempt adds to the preparation.
struct TunnelStartInputs {
  bool auto_select = false;                // a run inside the auto-select pool
  std::vector<std::string> bypass_hosts;   // control-plane hosts kept outside the tunnel
  std::vector<std::string> probe_targets;  // of the current remote configuration
  bool keep_connected = false;
  bool allow_lan = false;  // always sent
  bool kill_switch = false;
  std::string connection_id;  // when the connection was reported ahead of the tunnel
  // The routing hand-off's identity; sent for engine (non-WireGuard) nodes only.
  ipc::RoutingSelection routing;
};

// The routing selection of preferences: mode and template as given, the
// selection counter and its request id ("routing-" + version), and the
// preferences digest when the caller keeps one.
ipc::RoutingSelection RoutingSelectionFor(const routing::RoutingPreferences& prefs, uint64_t version,
                                          std::string preferences_digest = "");

// A WireGuard node sends its description with protocol "wireguard" and no
// routing; any other node sends the engine document and the routing selection.
ipc::StartTunnelParams StartTunnelParamsFor(const ConnectionPreparation& prep, const TunnelStartInputs& in);

}  // namespace tavro::config
