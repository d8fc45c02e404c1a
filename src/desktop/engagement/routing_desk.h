// The interface's routing templates, the conversion of the user's own
// routing rules, and the two geo-data files ("geoip.dat", "geosite.dat")
// that the daemon owns and downloads: their status, and their renewal,
// which is refused while a tunnel is up or being set up or torn down.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "apirecords/records_config.h"
#include "desktop/engagement/records.h"
#include "desktop/routing_state.h"
#include "geoassets/geoassets.h"
#include "ipc/records.h"
#include "routing/routing.h"

namespace tavro::desktop {

// "tcp", "udp" or "tcp,udp" (lowered and trimmed); anything else is empty.
std::string normalizeNetwork(const std::string& network);
// "block" and "direct" stay; everything else (any other case too) is "proxy".
std::string normalizeOutboundTag(const std::string& tag);
// The interface's rules as routing rules, normalised; rules with nothing to
// match are dropped. Always a list.
std::vector<routing::Rule> routingRulesInput(const std::vector<RoutingRuleOutput>& in);
std::vector<RoutingRuleOutput> routingRulesOutput(const std::vector<routing::Rule>& rules);

RoutingTemplateOutput routingTemplateOutput(const routing::Template& t);
GeoAssetStatusOutput geoAssetStatusOutput(const ipc::GeoAssetStatusResult& r);
GeoAssetStatusOutput geoAssetStatusOutputFromLocal(const geoassets::DirectoryStatus& s);

struct RoutingDeskOptions {
  // The routing manager's templates (service, cache or built-in).
  std::function<base::Result<std::vector<routing::Template>>(const base::Context&)> templates;
  // The daemon's "GetGeoAssets", "GetStatus" and "UpdateGeoAssets".
  std::function<base::Result<ipc::GeoAssetStatusResult>(const base::Context&)> daemonGeoAssets;
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> daemonStatus;
  std::function<base::Result<ipc::GeoAssetStatusResult>(const base::Context&, const ipc::UpdateGeoAssetsParams&)>
      daemonUpdateGeoAssets;
  // The control-plane client's base addresses, in its order.
  std::function<std::vector<std::string>()> apiBaseURLs;
  // The remote configuration's geo-data addresses.
  std::function<apirecords::GeoAssetURLs()> geoAssetURLs;
  // Where the local check looks when the daemon does not answer; empty: the
  // folder of the running executable.
  std::string localDirectory;
  // The release channel ignores TAVRO_API_BASE_URL; empty: this build's.
  std::string channel;
};

class RoutingDesk {
 public:
  explicit RoutingDesk(RoutingDeskOptions opts) : opts_(std::move(opts)) {}
  base::Result<std::vector<RoutingTemplateOutput>> GetRoutingTemplates(const base::Context& ctx);
  // From the daemon when it answers, else from the local files; never fails.
  GeoAssetStatusOutput GetGeoAssetStatus(const base::Context& ctx);
  base::Result<GeoAssetStatusOutput> UpdateGeoAssets(const base::Context& ctx);

  // Where the daemon may download from: TAVRO_API_BASE_URL (off the release
  // channel), then every API base address without its "/api/v1/" ending.
  std::vector<std::string> geoAssetBaseURLs() const;
  std::map<std::string, std::string> geoAssetExplicitURLs() const;

 private:
  RoutingDeskOptions opts_;
};

}  // namespace tavro::desktop
