// Remote-configuration records of the control-plane API: the app-config
// answer with its version policies, direct download, monetization,
// reporting, geo-data, probe targets, API domains and diagnostics request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace tavro::apirecords {

// The installer that a version policy offers.
struct DirectDownload {
  std::string Version;
  std::string Build;
  std::string URL;
  std::string SHA256;
  int64_t SizeBytes = 0;

  static constexpr auto JsonFields() {
    using T = DirectDownload;
    return std::make_tuple(json::F("version", &T::Version), json::F("build", &T::Build, json::Omit::kEmpty),
                           json::F("url", &T::URL), json::F("sha256", &T::SHA256),
                           json::F("size_bytes", &T::SizeBytes));
  }
};

// A version policy (top level, per product and per platform).
struct AppVersionPolicy {
  std::string Product;
  std::string Platform;
  std::string Source;
  std::string LatestVersion;
  std::string MinSupportedVersion;
  std::optional<bool> ForceUpdate;
  std::string UpdateMessage;
  std::map<std::string, std::string> UpdateMessageI18n;
  std::string AppStoreURL;
  std::string UpdateURL;
  std::string PublishedAt;
  std::optional<apirecords::DirectDownload> DirectDownload;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = AppVersionPolicy;
    return std::make_tuple(
        json::F("product", &T::Product, E), json::F("platform", &T::Platform, E), json::F("source", &T::Source, E),
        json::F("latest_version", &T::LatestVersion, E), json::F("min_supported_version", &T::MinSupportedVersion, E),
        json::F("force_update", &T::ForceUpdate, E), json::F("update_message", &T::UpdateMessage, E),
        json::F("update_message_i18n", &T::UpdateMessageI18n, E), json::F("app_store_url", &T::AppStoreURL, E),
        json::F("update_url", &T::UpdateURL, E), json::F("published_at", &T::PublishedAt, E),
        json::F("direct_download", &T::DirectDownload, E));
  }
};

struct MonetizationConfig {
  std::string RegionTier;
  json::Value Paywall;  // kept as received

  // The paywall's "variant", trimmed; "" when there is none or it is no text.
  std::string PaywallVariant() const;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("region_tier", &MonetizationConfig::RegionTier, E),
                           json::F("paywall", &MonetizationConfig::Paywall, E));
  }
};

// The paywall variant of an optional monetization block ("" without one).
std::string PaywallVariant(const std::optional<MonetizationConfig>& m);

// Reporting settings.
struct ClientReportingConfig {
  std::map<std::string, double> AnalyticsSample;
  std::optional<double> ErrorSampleRate;
  int64_t PolicyVersion = 0;
  std::string AnalyticsUID;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ClientReportingConfig;
    return std::make_tuple(
        json::F("analytics_sample", &T::AnalyticsSample, E), json::F("error_sample_rate", &T::ErrorSampleRate, E),
        json::F("policy_version", &T::PolicyVersion, E), json::F("analytics_uid", &T::AnalyticsUID, E));
  }
};

// Where the geo-data files are downloaded from.
struct GeoAssetURLs {
  std::string GeoIP;
  std::string GeoSite;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("geoip", &GeoAssetURLs::GeoIP, E), json::F("geosite", &GeoAssetURLs::GeoSite, E));
  }
};

struct ProbeTarget {
  std::string Host;
  int64_t Port = 0;
  int64_t TimeoutMs = 0;
  std::string Query;
  std::string Server;
  std::string Note;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ProbeTarget;
    return std::make_tuple(json::F("host", &T::Host, E), json::F("port", &T::Port, E),
                           json::F("timeout_ms", &T::TimeoutMs, E), json::F("query", &T::Query, E),
                           json::F("server", &T::Server, E), json::F("note", &T::Note, E));
  }
};

// The targets of the network probes.
struct ProbeTargets {
  std::optional<ProbeTarget> TCP;
  std::optional<ProbeTarget> UDP;
  std::optional<ProbeTarget> QUIC;
  std::optional<ProbeTarget> DNS;
  std::vector<std::string> HTTPS;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ProbeTargets;
    return std::make_tuple(json::F("tcp", &T::TCP, E), json::F("udp", &T::UDP, E), json::F("quic", &T::QUIC, E),
                           json::F("dns", &T::DNS, E), json::F("https", &T::HTTPS, E));
  }
};

// An API address offered by the service.
struct APIDomain {
  std::string URL;
  std::string Name;
  int64_t Priority = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("url", &APIDomain::URL), json::F("name", &APIDomain::Name, json::Omit::kEmpty),
                           json::F("priority", &APIDomain::Priority));
  }
};

// The service's request for diagnostics (also the accept and decline answers).
struct DiagnosticsRequest {
  std::string ID;
  std::string Status;
  std::optional<base::Time> VerboseUntil;
  base::Time ExpiresAt;

  static constexpr auto JsonFields() {
    using T = DiagnosticsRequest;
    return std::make_tuple(json::F("id", &T::ID), json::F("status", &T::Status),
                           json::F("verbose_until", &T::VerboseUntil, json::Omit::kEmpty),
                           json::F("expires_at", &T::ExpiresAt));
  }
};

// The answer of the remote-configuration endpoint. It decodes member by
// member, by exact name: a member that does not fit is dropped and leaves its
// field empty; only a body that is not an object fails.
struct AppConfigResponse {
  std::optional<MonetizationConfig> Monetization;
  std::optional<ClientReportingConfig> ClientReporting;
  std::optional<AppVersionPolicy> EffectiveAppVersion;
  std::map<std::string, std::map<std::string, AppVersionPolicy>> ProductAppVersions;
  std::map<std::string, AppVersionPolicy> AppVersions;
  std::optional<AppVersionPolicy> AppVersion;
  std::string LatestAppVersion;
  std::string MinAppVersion;
  std::optional<bool> ForceUpdate;
  std::string UpdateURL;
  std::string UpdateMessage;
  // Absent when the answer had no "feature_flags" object; an empty object is present.
  std::optional<std::map<std::string, json::Value>> FeatureFlags;
  std::optional<bool> MaintenanceMode;
  std::string MaintenanceMessage;
  std::optional<apirecords::GeoAssetURLs> GeoAssetURLs;
  std::optional<apirecords::ProbeTargets> ProbeTargets;
  std::vector<APIDomain> APIDomains;
  std::optional<apirecords::DiagnosticsRequest> DiagnosticsRequest;
  std::optional<base::Time> DiagnosticsVerboseUntil;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = AppConfigResponse;
    return std::make_tuple(
        json::F("monetization", &T::Monetization, E), json::F("client_reporting", &T::ClientReporting, E),
        json::F("effective_app_version", &T::EffectiveAppVersion, E),
        json::F("product_app_versions", &T::ProductAppVersions, E), json::F("app_versions", &T::AppVersions, E),
        json::F("app_version", &T::AppVersion, E), json::F("latest_app_version", &T::LatestAppVersion, E),
        json::F("min_app_version", &T::MinAppVersion, E), json::F("force_update", &T::ForceUpdate, E),
        json::F("update_url", &T::UpdateURL, E), json::F("update_message", &T::UpdateMessage, E),
        json::F("feature_flags", &T::FeatureFlags, E), json::F("maintenance_mode", &T::MaintenanceMode, E),
        json::F("maintenance_message", &T::MaintenanceMessage, E), json::F("geoasset_urls", &T::GeoAssetURLs, E),
        json::F("probe_targets", &T::ProbeTargets, E), json::F("api_domains", &T::APIDomains, E),
        json::F("diagnostics_request", &T::DiagnosticsRequest, E),
        json::F("diagnostics_verbose_until", &T::DiagnosticsVerboseUntil, E));
  }
  static base::Error FromJson(const json::Value& v, AppConfigResponse& out);
  json::Value ToJson() const;
};

// Decodes the member `name` (exact name) of `members` into a fresh value and
// stores it in dest on success. Returns whether dest took a value; a member
// that is absent or does not fit leaves dest untouched.
template <class T>
bool decodeField(const json::Value& members, std::string_view name, T& dest) {
  if (!members.is_object()) return false;
  auto it = members.find(std::string(name));
  if (it == members.end()) return false;
  T fresh{};
  if (!it->is_null()) {
    if (json::DecodeValue(*it, fresh)) return false;
  }
  dest = std::move(fresh);
  return true;
}

}  // namespace tavro::apirecords
