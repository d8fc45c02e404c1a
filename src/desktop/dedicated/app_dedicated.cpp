// App's side of the dedicated nodes: the component's wiring and the page's
// methods.
#include "appconfig/manager.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "api/dedicated_nodes.h"
#include "desktop/dedicated/dedicated_nodes.h"

namespace tavro::desktop {

// Must run before any of the forwarding methods below, since they dereference dedicated_. The
// lambdas capture this, so the App has to outlive the component's use of them.
void App::constructDedicated() {
  DedicatedNodesOptions o;
  // Evaluated at each request, so a changed flag or product takes effect without rebuilding the
  // component. The appConfig_ test stands first because Current() is reached through that pointer;
  // without a configuration the feature is off. The product match ignores case and outer spaces,
  // so " Tavro " passes.
  o.enabled = [this] {
    return appConfig_ && base::EqualFold(base::TrimSpace(identity_.Product), "tavro") &&
           appConfig_->Current().Flags.DedicatedNodesEnabled;
  };
  o.authed = [this](const base::Context& ctx, auth::EndpointClass scope,
                    const std::function<base::Error(const base::Context&)>& call) { return authed(ctx, scope, call); };
  // apiClient_ is read right here, unlike appConfig_ and identity_, so it must be set up
  // beforehand.
  o.service = api::DedicatedNodeService(apiClient_);
  dedicated_ = std::make_unique<DedicatedNodes>(std::move(o));
}

base::Result<DedicatedNodesOutput> App::GetDedicatedNodes(const base::Context& ctx) {
  return dedicated_->GetDedicatedNodes(ctx);
}
base::Result<DedicatedRegionsOutput> App::GetDedicatedRegions(const base::Context& ctx) {
  return dedicated_->GetDedicatedRegions(ctx);
}
base::Result<DedicatedNodeOutput> App::CreateDedicatedNode(const base::Context& ctx, const std::string& region,
                                                           const std::string& protocol, const std::string& key) {
  return dedicated_->CreateDedicatedNode(ctx, region, protocol, key);
}
base::Result<DedicatedNodeOutput> App::GetDedicatedNode(const base::Context& ctx, const std::string& id) {
  return dedicated_->GetDedicatedNode(ctx, id);
}
base::Result<DedicatedNodeOutput> App::ReplaceDedicatedNodeIP(const base::Context& ctx, const std::string& id) {
  return dedicated_->ReplaceDedicatedNodeIP(ctx, id);
}
base::Result<DedicatedNodeOutput> App::DeleteDedicatedNode(const base::Context& ctx, const std::string& id) {
  return dedicated_->DeleteDedicatedNode(ctx, id);
}

}  // namespace tavro::desktop
