// Dedicated nodes: servers the service rents to one account. The client
// lists them, offers the regions, and asks the service to create, refresh,
// re-address and delete them; every call is session-aware and the whole
// feature is switched by a remote flag.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/dedicated_nodes.h"
#include "auth/session_coordinator.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/records/dedicated_records.h"

namespace tavro::desktop {


DedicatedNodeOutput dedicatedNodeOutput(const api::DedicatedNode& n);
DedicatedRegionsOutput dedicatedRegionsOutput(const api::DedicatedRegionsResponse& r);

// The fixed errors (AppError values).
base::Error dedicatedFeatureOffError();
base::Error dedicatedInvalidCreateError();
base::Error dedicatedNodeIDMissingError();

struct DedicatedNodesOptions {
  // The remote flag "dedicated_nodes_enabled" for the product "tavro";
  // absent: off.
  std::function<bool()> enabled;
  // Runs a call under a valid session of the scope (raw errors).
  std::function<base::Error(const base::Context&, auth::EndpointClass,
                            const std::function<base::Error(const base::Context&)>&)>
      authed;
  api::DedicatedNodeService service;
};

class DedicatedNodes {
 public:
  explicit DedicatedNodes(DedicatedNodesOptions opts);

  base::Result<DedicatedNodesOutput> GetDedicatedNodes(const base::Context& ctx);
  base::Result<DedicatedRegionsOutput> GetDedicatedRegions(const base::Context& ctx);
  base::Result<DedicatedNodeOutput> CreateDedicatedNode(const base::Context& ctx, const std::string& region,
                                                        const std::string& protocol, const std::string& key);
  base::Result<DedicatedNodeOutput> GetDedicatedNode(const base::Context& ctx, const std::string& id);
  base::Result<DedicatedNodeOutput> ReplaceDedicatedNodeIP(const base::Context& ctx, const std::string& id);
  base::Result<DedicatedNodeOutput> DeleteDedicatedNode(const base::Context& ctx, const std::string& id);

 private:
  using NodeCall = base::Result<api::DedicatedNode> (api::DedicatedNodeService::*)(const base::Context&,
                                                                                  const std::string&) const;
  bool dedicatedEnabled() const;
  static base::Error dedicatedError(const base::Error& err);
  base::Error run(const base::Context& ctx, auth::EndpointClass scope,
                  const std::function<base::Error(const base::Context&)>& call);
  base::Result<DedicatedNodeOutput> dedicatedNodeCall(const base::Context& ctx, const std::string& id,
                                                      auth::EndpointClass scope, NodeCall call);

  const DedicatedNodesOptions opts_;
};

}  // namespace tavro::desktop
