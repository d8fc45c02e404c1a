/*
 * Builds the Snapshot of an answer: it resolves the version policy, parses the flags, takes the
 * update decision and copies the other settings, putting defaults where the answer has none.
 */
#include "appconfig/snapshot.h"

#include <set>

#include "base/strings.h"

namespace tavro::appconfig {

// Built once on first use; the reference stays valid until the process exits.
const std::vector<std::string>& DefaultProbeTargets() {
  static const std::vector<std::string> targets = {
      "https://www.google.com/",
      "https://www.cloudflare.com/",
      "https://connectivitycheck.gstatic.com/generate_204",
  };
  return targets;
}

std::vector<std::string> ProbeTargetsOf(const std::optional<apirecords::ProbeTargets>& targets) {
  std::vector<std::string> out;
  if (targets) {
    std::set<std::string> seen;
    for (const auto& raw : targets->HTTPS) {
      std::string t(base::TrimSpace(raw));
      if (!base::HasPrefixFold(t, "https://")) continue;
      if (seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  if (out.empty()) return DefaultProbeTargets();
  return out;
}

Snapshot Build(const BuildOptions& opts, const apirecords::AppConfigResponse& resp) {
  Snapshot s;
  s.Policy = ResolveVersionPolicy(opts.product, opts.platform, resp);
  s.Flags = ParseFeatureFlags(resp.FeatureFlags);
  // Needs s.Policy, so the policy must be resolved first.
  s.Update = Decide(opts.currentVersion, s.Policy);
  s.FetchedAt = opts.fetchedAt;
  s.FromCache = false;
  s.ClientReporting = resp.ClientReporting;
  s.DiagnosticsRequest = resp.DiagnosticsRequest;
  s.DiagnosticsVerboseUntil = resp.DiagnosticsVerboseUntil;
  s.APIDomains = resp.APIDomains;
  // Kept beside the parsed flags so that loading the cache can parse them again.
  s.RawFlags = resp.FeatureFlags;
  s.MaintenanceMode = resp.MaintenanceMode.value_or(false);
  s.MaintenanceMessage = std::string(base::TrimSpace(resp.MaintenanceMessage));
  // Without this record the tier and the paywall variant stay empty.
  if (resp.Monetization) {
    s.RegionTier = resp.Monetization->RegionTier;
    s.PaywallVariant = resp.Monetization->PaywallVariant();
  }
  if (resp.GeoAssetURLs) s.GeoAssetURLs = *resp.GeoAssetURLs;
  s.ProbeTargets = ProbeTargetsOf(resp.ProbeTargets);
  return s;
}

}  // namespace tavro::appconfig
