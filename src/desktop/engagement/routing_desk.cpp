/*
 * Converts between the interface's records and those of the routing, geo-data and daemon modules,
 * and runs the geo-data requests. The free functions are stateless; the desk reaches the daemon
 * and configuration only through its option callbacks, and an absent one has a defined result.
 * Reading the status falls back to local files, whereas an update needs the daemon and hands it
 * the download addresses gathered by the two helpers at the end.
 */
#include "desktop/engagement/routing_desk.h"

#include <cstdlib>

#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/helpers.h"
#include "ipc/protocol.h"
#include "version/version.h"

namespace tavro::desktop {

namespace {

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// Only the ends are trimmed and the order is fixed: " TCP " gives "tcp", but "udp,tcp" and "tcp,
// udp" give an empty string.
std::string normalizeNetwork(const std::string& network) {
  const std::string n = base::ToLower(base::TrimSpace(network));
  if (n == "tcp" || n == "udp" || n == "tcp,udp") return n;
  return "";
}

// Unlike the network, the tag is not lowered, so " block " gives "block" but "Block" gives
// "proxy".
std::string normalizeOutboundTag(const std::string& tag) {
  const std::string t = trimmed(tag);
  if (t == "block" || t == "direct") return t;
  return "proxy";
}

// Kept rules stay in their input order.
std::vector<routing::Rule> routingRulesInput(const std::vector<RoutingRuleOutput>& in) {
  std::vector<routing::Rule> out;
  for (const auto& r : in) {
    routing::Rule rule;
    rule.Type = firstNonEmpty({r.Type, "field"});
    rule.Domain = compactStrings(r.Domain);
    rule.IP = compactStrings(r.IP);
    rule.Port = trimmed(r.Port);
    rule.Network = normalizeNetwork(r.Network);
    rule.OutboundTag = normalizeOutboundTag(r.OutboundTag);
    // Tested after normalising, so a rule whose only condition is the network "icmp" is dropped
    // here. Type and OutboundTag do not count, as both have defaults and would keep every rule
    // alive.
    if (rule.Domain.empty() && rule.IP.empty() && rule.Port.empty() && rule.Network.empty()) continue;
    out.push_back(std::move(rule));
  }
  return out;
}

std::vector<RoutingRuleOutput> routingRulesOutput(const std::vector<routing::Rule>& rules) {
  std::vector<RoutingRuleOutput> out;
  // Filled by position, so the order must match the members of RoutingRuleOutput. Nothing is
  // normalised on the way out.
  for (const auto& r : rules) out.push_back({r.Type, r.Domain, r.IP, r.Port, r.Network, r.OutboundTag});
  return out;
}

RoutingTemplateOutput routingTemplateOutput(const routing::Template& t) {
  RoutingTemplateOutput o;
  o.DisplayName = t.DisplayName;
  o.DisplayDescription = t.DisplayDescription;
  o.EffectSummary = t.EffectSummary;
  o.IconEmoji = t.IconEmoji;
  o.Recommended = t.Recommended;
  o.DisplayHidden = t.DisplayHidden;
  o.DisplayLocale = t.DisplayLocale;
  o.DisplayFromCache = t.DisplayFromCache;
  o.ID = t.ID;
  o.Name = t.Name;
  o.Description = t.Description;
  o.Icon = t.Icon;
  o.DefaultOutbound = t.DefaultOutbound;
  return o;
}

GeoAssetStatusOutput geoAssetStatusOutput(const ipc::GeoAssetStatusResult& r) {
  GeoAssetStatusOutput o;
  o.Directory = r.directory;
  o.Ready = r.ready;
  // The values follow the declaration order of GeoAssetFileOutput. The twin below does the same
  // for the local check, so a change to that record touches both.
  for (const auto& f : r.files) o.Files.push_back({f.name, f.path, f.exists, f.size_bytes, f.ready, f.updated_at});
  o.Error = r.error;
  return o;
}

GeoAssetStatusOutput geoAssetStatusOutputFromLocal(const geoassets::DirectoryStatus& s) {
  GeoAssetStatusOutput o;
  o.Directory = s.Directory;
  o.Ready = s.Ready;
  for (const auto& f : s.Files) o.Files.push_back({f.Name, f.Path, f.Exists, f.SizeBytes, f.Ready, f.UpdatedAt});
  o.Error = s.Error;
  return o;
}

base::Result<std::vector<RoutingTemplateOutput>> RoutingDesk::GetRoutingTemplates(const base::Context& ctx) {
  std::vector<RoutingTemplateOutput> out;
  // Without a template source the answer is an empty list, not an error.
  if (!opts_.templates) return out;
  auto list = opts_.templates(ctx);
  if (!list) return base::Fail(wrapError(list.error()));
  for (const auto& t : *list) out.push_back(routingTemplateOutput(t));
  return out;
}

// Any daemon failure leads to the local check and is not reported itself; the Error in the result
// then comes from that check.
GeoAssetStatusOutput RoutingDesk::GetGeoAssetStatus(const base::Context& ctx) {
  if (opts_.daemonGeoAssets) {
    if (auto r = opts_.daemonGeoAssets(ctx)) return geoAssetStatusOutput(*r);
  }
  const std::string dir = opts_.localDirectory.empty() ? geoassets::DirectoryFromExecutable() : opts_.localDirectory;
  return geoAssetStatusOutputFromLocal(geoassets::Inspect(dir));
}

// Both callbacks are required, because the status has to be known before the replacement is
// requested.
base::Result<GeoAssetStatusOutput> RoutingDesk::UpdateGeoAssets(const base::Context& ctx) {
  if (!opts_.daemonStatus || !opts_.daemonUpdateGeoAssets) {
    return base::Fail(wrapError(daemonUnavailableAppError().AsError()));
  }
  auto status = opts_.daemonStatus(ctx);
  if (!status) return base::Fail(wrapError(status.error()));
  // A list of allowed states: anything but disconnected or failed, a state added later included,
  // refuses the update.
  if (status->status != ipc::Status::kDisconnected && status->status != ipc::Status::kFailed) {
    AppError e;
    e.Kind = "validation";
    e.Message = "geo assets cannot be replaced while tunnel is active";
    return base::Fail(e.AsError());
  }
  ipc::UpdateGeoAssetsParams p;
  p.base_urls = geoAssetBaseURLs();
  p.explicit_urls = geoAssetExplicitURLs();
  auto r = opts_.daemonUpdateGeoAssets(ctx, p);
  if (!r) {
    // The daemon's own refusal keeps its code and message, so the user sees
    // why the files were not replaced.
    const ipc::Error* refusal = base::As<ipc::Error>(r.error());
    // Unavailability is sorted out first, even when it arrives as an ipc::Error, and takes the
    // general wrapping like any error that is not a daemon refusal.
    if (!refusal || base::Is(r.error(), ipc::ErrServiceUnavailable)) return base::Fail(wrapError(r.error()));
    // The mapping supplies the remaining members; only code and message are then replaced by the
    // daemon's.
    AppError e = mapError(r.error());
    e.Code = refusal->code;
    e.Message = refusal->message;
    return base::Fail(e.AsError());
  }
  return geoAssetStatusOutput(*r);
}

// The developer's address, if any, goes in first, ahead of the configured ones. Duplicates are
// kept.
std::vector<std::string> RoutingDesk::geoAssetBaseURLs() const {
  std::vector<std::string> out;
  const std::string channel = opts_.channel.empty() ? version::AppChannel() : opts_.channel;
  // A developer's or a test's own service; a released client downloads only
  // from the service it was built for.
  if (channel != "release") {
    if (const char* env = std::getenv("TAVRO_API_BASE_URL")) {
      // An unset or blank variable adds nothing.
      const std::string v = trimmed(env);
      if (!v.empty()) out.push_back(v);
    }
  }
  if (opts_.apiBaseURLs) {
    constexpr std::string_view kSuffix = "/api/v1/";
    for (const auto& u : opts_.apiBaseURLs()) {
      // Cuts the 8 characters of the suffix: "host/api/v1/" becomes "host", while "host/api/v1"
      // lacks the final slash and is passed on unchanged.
      out.push_back(base::HasSuffix(u, kSuffix) ? u.substr(0, u.size() - kSuffix.size()) : u);
    }
  }
  return out;
}

// Keyed by file name. A blank address leaves its key out instead of storing an empty one, so the
// map may hold none, one or both files.
std::map<std::string, std::string> RoutingDesk::geoAssetExplicitURLs() const {
  std::map<std::string, std::string> out;
  if (!opts_.geoAssetURLs) return out;
  // Fetched once, so both addresses come from the same configuration.
  const apirecords::GeoAssetURLs urls = opts_.geoAssetURLs();
  if (const std::string ip = trimmed(urls.GeoIP); !ip.empty()) out["geoip.dat"] = ip;
  if (const std::string site = trimmed(urls.GeoSite); !site.empty()) out["geosite.dat"] = site;
  return out;
}

}  // namespace tavro::desktop
