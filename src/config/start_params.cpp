#include "config/start_params.h"

namespace tavro::config {

ipc::RoutingSelection RoutingSelectionFor(const routing::RoutingPreferences& prefs, uint64_t version,
                                          std::string preferences_digest) {
  ipc::RoutingSelection sel;
  sel.preferences_digest = std::move(preferences_digest);
  sel.mode = prefs.Mode.Text();
  sel.template_id = prefs.SelectedTemplateID;
  sel.version = version;
  sel.request_id = "routing-" + std::to_string(version);
  return sel;
}

ipc::StartTunnelParams StartTunnelParamsFor(const ConnectionPreparation& prep, const TunnelStartInputs& in) {
  ipc::StartTunnelParams p;
  p.auto_select = in.auto_select;
  p.bypass_hosts = in.bypass_hosts;
  p.probe_targets = in.probe_targets;
  p.keep_connected = in.keep_connected;
  p.allow_lan = in.allow_lan;
  p.kill_switch = in.kill_switch;
  p.node_id = prep.Connect.NodeID;
  p.connection_id = in.connection_id;
  if (!prep.WireGuardConfig.empty()) {
    p.config_json = prep.WireGuardConfig;
    p.protocol = "wireguard";
  } else {
    p.config_json = prep.XrayConfig;
    p.routing = in.routing;
  }
  return p;
}

}  // namespace tavro::config
