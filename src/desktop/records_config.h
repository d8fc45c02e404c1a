// The remote configuration as the interface reads it.
#pragma once

#include "desktop/records_account.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavro::desktop {

// Gathers what the remote configuration tells the interface: feature flags, the update decision,
// maintenance and probe targets. These parts are nested in one configuration record, and that
// record is in turn nested in the foreground answer beside the session state, the unread count and
// the checkout. The records hold data only; their field tables decide which keys are written in
// any case and which vanish when empty.
struct FeatureFlagsOutput {
  bool DiagnosticsUploadEnabled = false;
  bool KeepConnectedEnabled = false;
  bool AutoSelectEnabled = false;
  bool SpeedTestEnabled = false;
  bool RoutingEnabled = false;
  bool ReferralEnabled = false;
  bool RewardedAdsEnabled = false;
  bool StripeDirectAppCheckoutEnabled = false;
  bool CryptoPaymentEnabled = false;
  bool LifetimePlanEnabled = false;
  bool StripeGuestCheckoutEnabled = false;
  bool StripeCustomerPortalEnabled = false;
  bool FreeSharedNodesEnabled = false;
  // The one flag whose JSON key differs from its member name by more than the first letter: the
  // key ends in "Enabled", the member does not.
  bool RegionalSharedNodeQuality = false;
  bool ConnectionOwnershipEnabled = false;
  bool FreeTrafficQuotaEnabled = false;
  bool GrowthCampaignsEnabled = false;
  bool InAppGrowthEnabled = false;
  bool WelcomeGiftEnabled = false;
  bool DedicatedNodesEnabled = false;
  // Starts false like the flags, so a default-built record goes out as present false with every
  // flag off.
  bool Present = false;

  static constexpr auto JsonFields() {
    using json::F;
    using S = FeatureFlagsOutput;
    // No entry uses Omit::kEmpty, so a flag that is off is sent as false and not as a missing key.
    // A new flag needs a member and an entry here; with the member alone it would never reach the
    // JSON.
    return std::make_tuple(
        F("diagnosticsUploadEnabled", &S::DiagnosticsUploadEnabled), F("keepConnectedEnabled", &S::KeepConnectedEnabled),
        F("autoSelectEnabled", &S::AutoSelectEnabled), F("speedTestEnabled", &S::SpeedTestEnabled),
        F("routingEnabled", &S::RoutingEnabled), F("referralEnabled", &S::ReferralEnabled),
        F("rewardedAdsEnabled", &S::RewardedAdsEnabled),
        F("stripeDirectAppCheckoutEnabled", &S::StripeDirectAppCheckoutEnabled),
        F("cryptoPaymentEnabled", &S::CryptoPaymentEnabled), F("lifetimePlanEnabled", &S::LifetimePlanEnabled),
        F("stripeGuestCheckoutEnabled", &S::StripeGuestCheckoutEnabled),
        F("stripeCustomerPortalEnabled", &S::StripeCustomerPortalEnabled),
        F("freeSharedNodesEnabled", &S::FreeSharedNodesEnabled),
        F("regionalSharedNodeQualityEnabled", &S::RegionalSharedNodeQuality),
        F("connectionOwnershipEnabled", &S::ConnectionOwnershipEnabled),
        F("freeTrafficQuotaEnabled", &S::FreeTrafficQuotaEnabled),
        F("growthCampaignsEnabled", &S::GrowthCampaignsEnabled), F("inAppGrowthEnabled", &S::InAppGrowthEnabled),
        F("welcomeGiftEnabled", &S::WelcomeGiftEnabled), F("dedicatedNodesEnabled", &S::DedicatedNodesEnabled),
        F("present", &S::Present));
  }
};

// Both fields are written even when empty or 0. The update decision holds this record as an
// optional, so its absence shows as a missing "directUpdate" key and not as an empty version.
struct DirectUpdateInfo {
  std::string Version;
  int64_t SizeBytes = 0;

  static constexpr auto JsonFields() {
    using json::F;
    using S = DirectUpdateInfo;
    return std::make_tuple(F("version", &S::Version), F("sizeBytes", &S::SizeBytes));
  }
};

struct UpdateDecisionOutput {
  std::string Kind;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string MinSupportedVersion;
  std::string Message;
  std::map<std::string, std::string> MessageI18n;
  std::string URL;
  std::string Source;
  std::optional<DirectUpdateInfo> DirectUpdate;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = UpdateDecisionOutput;
    // Only kind and currentVersion are certain to be present. The versions, texts, address and
    // source are each left out when empty, so the page cannot take one of them as proof of
    // another.
    return std::make_tuple(F("kind", &S::Kind), F("currentVersion", &S::CurrentVersion),
                           F("latestVersion", &S::LatestVersion, Omit::kEmpty),
                           F("minSupportedVersion", &S::MinSupportedVersion, Omit::kEmpty),
                           F("message", &S::Message, Omit::kEmpty), F("messageI18n", &S::MessageI18n, Omit::kEmpty),
                           F("url", &S::URL, Omit::kEmpty), F("source", &S::Source, Omit::kEmpty),
                           F("directUpdate", &S::DirectUpdate, Omit::kEmpty));
  }
};

struct MaintenanceOutput {
  bool Active = false;
  std::string Message;

  static constexpr auto JsonFields() {
    using json::F;
    using S = MaintenanceOutput;
    // An active maintenance with an empty Message sends just the active flag, so the page needs a
    // text of its own for that case.
    return std::make_tuple(F("active", &S::Active), F("message", &S::Message, json::Omit::kEmpty));
  }
};

struct AppConfigOutput {
  std::string Channel;
  std::string Version;
  std::string FetchedAt;
  bool FromCache = false;
  bool Fetched = false;
  FeatureFlagsOutput Flags;
  UpdateDecisionOutput Update;
  MaintenanceOutput Maintenance;
  std::optional<std::vector<std::string>> ProbeTargets;  // null when there are none
  std::string Error;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = AppConfigOutput;
    // probeTargets is listed without Omit::kEmpty, so its key stays and holds null when there is
    // no list. fetchedAt and error behave differently and disappear when empty.
    return std::make_tuple(F("channel", &S::Channel), F("version", &S::Version),
                           F("fetchedAt", &S::FetchedAt, Omit::kEmpty), F("fromCache", &S::FromCache),
                           F("fetched", &S::Fetched), F("flags", &S::Flags), F("update", &S::Update),
                           F("maintenance", &S::Maintenance), F("probeTargets", &S::ProbeTargets),
                           F("error", &S::Error, Omit::kEmpty));
  }
};

struct ForegroundOutput {
  AppConfigOutput AppConfig;
  int64_t UnreadCount = 0;
  // UnreadCount is written in any case and starts at 0; this flag is what tells a count of 0 from
  // a count that was not obtained.
  bool UnreadKnown = false;
  SessionStateOutput Session;
  // Held as ready JSON, so this record does not fix the fields of the checkout status and a change
  // to them needs no change here.
  std::optional<json::Value> Checkout;  // the checkout status; none when no checkout waits

  static constexpr auto JsonFields() {
    using json::F;
    using S = ForegroundOutput;
    return std::make_tuple(F("appConfig", &S::AppConfig), F("unreadCount", &S::UnreadCount),
                           F("unreadKnown", &S::UnreadKnown), F("session", &S::Session),
                           F("checkout", &S::Checkout, json::Omit::kEmpty));
  }
};

}  // namespace tavro::desktop
