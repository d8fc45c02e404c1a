// The resolved remote configuration: flags with their defaults, the version
// policy that applies to this client and its update decision, maintenance
// mode, probe targets and the service's other settings. Also the content of
// the configuration cache.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apirecords/records_config.h"
#include "appconfig/app_version.h"
#include "appconfig/flags.h"
#include "base/json.h"
#include "base/time.h"

namespace tavro::appconfig {

struct Snapshot {
  std::string RegionTier;
  std::string PaywallVariant;
  std::optional<apirecords::ClientReportingConfig> ClientReporting;
  std::optional<apirecords::DiagnosticsRequest> DiagnosticsRequest;  // never stored
  std::optional<base::Time> DiagnosticsVerboseUntil;          // never stored
  base::Time FetchedAt;
  bool FromCache = false;
  FeatureFlags Flags;
  apirecords::AppVersionPolicy Policy;
  UpdateDecision Update;
  bool MaintenanceMode = false;
  std::string MaintenanceMessage;
  apirecords::GeoAssetURLs GeoAssetURLs;
  std::vector<std::string> ProbeTargets;
  std::vector<apirecords::APIDomain> APIDomains;
  std::optional<std::map<std::string, json::Value>> RawFlags;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = Snapshot;
    return std::make_tuple(json::F("regionTier", &T::RegionTier, E), json::F("paywallVariant", &T::PaywallVariant, E),
                           json::F("clientReporting", &T::ClientReporting, E), json::F("fetchedAt", &T::FetchedAt),
                           json::F("fromCache", &T::FromCache), json::F("flags", &T::Flags),
                           json::F("policy", &T::Policy), json::F("update", &T::Update),
                           json::F("maintenanceMode", &T::MaintenanceMode),
                           json::F("maintenanceMessage", &T::MaintenanceMessage, E),
                           json::F("geoAssetUrls", &T::GeoAssetURLs), json::F("probeTargets", &T::ProbeTargets),
                           json::F("apiDomains", &T::APIDomains, E), json::F("rawFlags", &T::RawFlags, E));
  }
};

// Two public root pages and a connectivity-check address.
const std::vector<std::string>& DefaultProbeTargets();

// The HTTPS probe targets of the answer (trimmed, "https://" in any case,
// first of each text kept), else the defaults.
std::vector<std::string> ProbeTargetsOf(const std::optional<apirecords::ProbeTargets>& targets);

// What a snapshot is built for: the product and platform whose version
// policy applies, the running version, and when the answer was fetched.
struct BuildOptions {
  std::string_view product;
  std::string_view platform;
  std::string_view currentVersion;
  base::Time fetchedAt;
};

// The snapshot of an answer.
Snapshot Build(const BuildOptions& opts, const apirecords::AppConfigResponse& resp);

}  // namespace tavro::appconfig
