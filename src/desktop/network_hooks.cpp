// The hooks App hands the API client's network gate.
#include "desktop/app.h"
#include "routing/routing.h"

namespace tavro::desktop {

bool App::vpnNetworkContext() { return false; }
void App::observeNetworkEvent(const api::NetworkEvent&) {}
void App::recordNetworkErrorEvent(const std::string&, const std::string&, const std::string&, const std::string&,
                                  const json::Value&) {}
std::vector<std::string> App::controlPlaneHosts() const {
  return apiClient_ ? routing::ControlPlaneHostsFromBaseURLs(apiClient_->BaseURLs()) : std::vector<std::string>{};
}
uint64_t App::currentGeneration() const { return session_ ? session_->Generation() : 0; }

}  // namespace tavro::desktop
