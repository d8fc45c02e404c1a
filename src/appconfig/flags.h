// The service's feature switches, each read on its own from the answer's
// "feature_flags" object, with a default when missing or not a boolean.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "base/json.h"

namespace tavro::appconfig {

struct FeatureFlags {
  bool UsageAnalyticsEnabled = false;
  bool CrashReportsEnabled = false;
  bool DiagnosticsUploadEnabled = false;
  bool SpeedTestEnabled = false;
  bool RoutingEnabled = false;
  bool ReferralEnabled = false;
  bool RewardedAdsEnabled = false;
  bool StripeCheckoutEnabled = false;
  bool StripeDirectAppCheckoutEnabled = false;
  bool StripeGuestCheckoutEnabled = false;
  bool StripeCustomerPortalEnabled = false;
  bool StripeIOSExternalLinkEnabled = false;
  bool LifetimePlanEnabled = false;
  bool FreeSharedNodesEnabled = false;
  bool KeepConnectedEnabled = false;
  bool AutoSelectEnabled = false;
  bool RegionalSharedNodeQualityEnabled = false;
  bool SharedNodeAcceptanceSession = false;
  bool ConnectionOwnershipEnabled = false;
  bool FreeTrafficQuotaEnabled = true;
  bool GrowthCampaignsEnabled = false;
  bool GrowthReactivationEnabled = false;
  bool GrowthAcceptanceEnabled = false;
  bool InAppGrowthEnabled = false;
  bool WelcomeGiftEnabled = false;
  bool StripeCheckoutConfirmationEnabled = false;
  bool DedicatedNodesEnabled = false;
  bool WakeRefreshEnabled = true;
  bool Present = false;  // the answer had a "feature_flags" object; never stored

  bool operator==(const FeatureFlags&) const = default;

  // The switches under their keys, in the order in which they are stored.
  static constexpr auto JsonFields() {
    using T = FeatureFlags;
    return std::make_tuple(
        json::F("usage_analytics_enabled", &T::UsageAnalyticsEnabled),
        json::F("crash_reports_enabled", &T::CrashReportsEnabled),
        json::F("diagnostics_upload_enabled", &T::DiagnosticsUploadEnabled),
        json::F("speed_test_enabled", &T::SpeedTestEnabled), json::F("routing_enabled", &T::RoutingEnabled),
        json::F("referral_enabled", &T::ReferralEnabled), json::F("rewarded_ads_enabled", &T::RewardedAdsEnabled),
        json::F("stripe_checkout_enabled", &T::StripeCheckoutEnabled),
        json::F("stripe_direct_app_checkout_enabled", &T::StripeDirectAppCheckoutEnabled),
        json::F("stripe_guest_checkout_enabled", &T::StripeGuestCheckoutEnabled),
        json::F("stripe_customer_portal_enabled", &T::StripeCustomerPortalEnabled),
        json::F("stripe_ios_external_link_enabled", &T::StripeIOSExternalLinkEnabled),
        json::F("lifetime_plan_enabled", &T::LifetimePlanEnabled),
        json::F("free_shared_nodes_enabled", &T::FreeSharedNodesEnabled),
        json::F("keep_connected_enabled", &T::KeepConnectedEnabled),
        json::F("auto_select_enabled", &T::AutoSelectEnabled),
        json::F("regional_shared_node_quality_enabled", &T::RegionalSharedNodeQualityEnabled),
        json::F("shared_node_acceptance_session_enabled", &T::SharedNodeAcceptanceSession),
        json::F("connection_ownership_enabled", &T::ConnectionOwnershipEnabled),
        json::F("free_traffic_quota_enabled", &T::FreeTrafficQuotaEnabled),
        json::F("growth_campaigns_enabled", &T::GrowthCampaignsEnabled),
        json::F("growth_reactivation_enabled", &T::GrowthReactivationEnabled),
        json::F("growth_acceptance_enabled", &T::GrowthAcceptanceEnabled),
        json::F("in_app_growth_enabled", &T::InAppGrowthEnabled),
        json::F("welcome_gift_enabled", &T::WelcomeGiftEnabled),
        json::F("stripe_checkout_confirmation_enabled", &T::StripeCheckoutConfirmationEnabled),
        json::F("dedicated_nodes_enabled", &T::DedicatedNodesEnabled),
        json::F("wake_refresh_enabled", &T::WakeRefreshEnabled));
  }
};

// Every default, Present false.
FeatureFlags DefaultFeatureFlags();

// Without an object, the defaults. Otherwise each key on its own: a missing
// key or a value that is not a boolean gives the default, null gives false.
// Present is true.
FeatureFlags ParseFeatureFlags(const std::optional<std::map<std::string, json::Value>>& raw);

}  // namespace tavro::appconfig
