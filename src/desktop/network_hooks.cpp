// The hooks App hands the API client and its network gate.
#include <set>

#include "netintel/network_classify.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/helpers.h"
#include "routing/routing.h"
#include "desktop/health/network_watch.h"

namespace tavro::desktop {

// Answers questions about App's tunnel, hosts and session generation, and turns network events
// into diagnostic records. observeNetworkEvent lets an event through only when it says there is no
// internet and its trigger is in this fixed set; recordNetworkErrorEvent then adds the probe
// results and both views of the tunnel. The set serves both steps, so a new trigger has to be
// added here before its events are recorded.
const std::set<std::string, std::less<>>& knownRequestTriggers() {
  static const std::set<std::string, std::less<>> triggers = {
      "user_connect",       "bootstrap",       "retry",          "pull_refresh",  "network_restored",
      "page_navigation",    "background_refresh", "prefetch",    "latency_probe", "network_path_change",
  };
  return triggers;
}

bool App::vpnNetworkContext() {
  if (currentActiveConnection()) return true;
  if (truth_->SystemState() == SystemTunnel::kPresent) return true;
  // One of the three signs is enough. Without a network watch the first two decide alone.
  return networkWatch_ && networkWatch_->PausedNodeRecorded();
}

void App::observeNetworkEvent(const api::NetworkEvent& event) {
  if (event.Code != networkstatus::Code::kNoInternet || !knownRequestTriggers().contains(event.Trigger)) return;
  recordNetworkErrorEvent("network_error_suppressed", std::string(base::ToWire(event.Code)), event.Trigger,
                          std::string(base::ToWire(event.Reason)), event.Evidence);
}

void App::recordNetworkErrorEvent(const std::string& event, const std::string& code, const std::string& trigger,
                                  const std::string& reason, const json::Value& evidence) {
  auto result = [&](const char* key) {
    // Only a non-empty string counts as a probe result. With evidence
    // {"neutral_probe":"ok","api_probe":3} the record gets "ok" and "skipped".
    if (const json::Value* m = json::FindMember(evidence, key); m && m->is_string() && !m->get<std::string>().empty()) {
      return m->get<std::string>();
    }
    return std::string("skipped");
  };
  json::Value fields = json::Value::object();
  fields["code"] = code;
  fields["neutral_probe"] = result("neutral_probe");
  fields["api_probe"] = result("api_probe");
  fields["app_tunnel"] = base::ToWire(truth_->AppState());
  fields["sys_tunnel"] = base::ToWire(truth_->SystemState());
  // An unlisted trigger is left out instead of being written as free text, whichever caller passed
  // it.
  if (knownRequestTriggers().contains(trigger)) fields["trigger"] = trigger;
  if (const std::string type = currentNetworkType(); type != "unknown") fields["network_type"] = type;
  if (!reason.empty()) fields["reason"] = reason;
  logging::Record r;
  r.Level = "info";
  r.Cat = "ui";
  r.Event = event;
  r.Fields = std::move(fields);
  recordDiagnostic(r);
}

std::vector<std::string> App::controlPlaneHosts() const {
  // Without an API client the list is empty, not an error.
  return apiClient_ ? routing::ControlPlaneHostsFromBaseURLs(apiClient_->BaseURLs()) : std::vector<std::string>{};
}

uint64_t App::currentGeneration() const { return session_ ? session_->Generation() : 0; }

}  // namespace tavro::desktop
