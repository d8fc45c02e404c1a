/*
 * Converts the app-config answer between JSON and its record, and reads the paywall variant out of
 * the monetization block, whose paywall stays raw JSON until asked for. Decoding goes member by
 * member into a scratch record that replaces the caller's only at the end, while encoding walks
 * the record's own field list. A new field therefore has to be added both to JsonFields and to
 * FromJson here.
 */
#include "apirecords/records_config.h"

#include "base/strings.h"

namespace tavro::apirecords {

namespace {
struct PaywallBlock {
  std::string Variant;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("variant", &PaywallBlock::Variant)); }
};
}  // namespace

std::string MonetizationConfig::PaywallVariant() const {
  PaywallBlock block;
  // A paywall that does not decode as this block gives "", so a malformed one reads like a missing
  // one.
  if (json::DecodeValue(Paywall, block)) return {};
  return std::string(base::TrimSpace(block.Variant));
}

std::string PaywallVariant(const std::optional<MonetizationConfig>& m) {
  return m ? m->PaywallVariant() : "";
}

base::Error AppConfigResponse::FromJson(const json::Value& v, AppConfigResponse& out) {
  // null passes: decodeField finds no members in it, so out becomes an empty record and no error
  // is returned.
  if (!v.is_null() && !v.is_object()) return json::TypeError(v, "map[string]json.RawMessage");
  AppConfigResponse r;
  decodeField(v, "effective_app_version", r.EffectiveAppVersion);
  decodeField(v, "product_app_versions", r.ProductAppVersions);
  decodeField(v, "app_versions", r.AppVersions);
  decodeField(v, "app_version", r.AppVersion);
  decodeField(v, "latest_app_version", r.LatestAppVersion);
  decodeField(v, "min_app_version", r.MinAppVersion);
  decodeField(v, "force_update", r.ForceUpdate);
  decodeField(v, "update_url", r.UpdateURL);
  decodeField(v, "update_message", r.UpdateMessage);
  decodeField(v, "feature_flags", r.FeatureFlags);
  decodeField(v, "client_reporting", r.ClientReporting);
  decodeField(v, "monetization", r.Monetization);
  decodeField(v, "maintenance_mode", r.MaintenanceMode);
  decodeField(v, "maintenance_message", r.MaintenanceMessage);
  decodeField(v, "geoasset_urls", r.GeoAssetURLs);
  decodeField(v, "probe_targets", r.ProbeTargets);
  decodeField(v, "api_domains", r.APIDomains);
  decodeField(v, "diagnostics_request", r.DiagnosticsRequest);
  decodeField(v, "diagnostics_verbose_until", r.DiagnosticsVerboseUntil);
  out = std::move(r);
  return {};
}

json::Value AppConfigResponse::ToJson() const {
  json::Value obj = json::Value::object();
  json::EncodeFields(*this, obj);
  return obj;
}

}  // namespace tavro::apirecords
