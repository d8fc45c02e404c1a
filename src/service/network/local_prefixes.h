// The on-link prefixes of the main routing table, which the engine document
// sends direct as local networks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"

namespace tavro::service::network {

// The client's own TUN device; its routes are never local networks.
inline constexpr const char* kTunDeviceName = "zelmar0";
inline constexpr base::Duration kRouteListingLimit = std::chrono::seconds(3);

// Runs the route listing under the context and gives its standard output.
using RouteLister = std::function<base::Result<std::string>(const base::Context& ctx)>;

// "ip -j route show table main", run by absolute path.
RouteLister SystemRouteLister();

// The on-link prefixes; every failure (the command cannot run, fails, takes
// longer than the limit, or prints no JSON array) gives the empty list.
// The listing runs under ctx, bounded by limit as well.
std::vector<std::string> LocalNetworkPrefixes(const base::Context& ctx);
std::vector<std::string> LocalNetworkPrefixes(const base::Context& ctx, const RouteLister& lister,
                                              base::Duration limit = kRouteListingLimit);

// The "dst" of each gateway-less prefix route that is not the default route
// and not on the TUN device, in output order (duplicates stay).
std::vector<std::string> DirectPrefixesFromRouteJSON(std::string_view text);

}  // namespace tavro::service::network
