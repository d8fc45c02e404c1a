// Records the engagement concern hands to the interface: devices, in-app
// messages, promo and referral answers, routing templates and the geo data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/records/traffic_records.h"

namespace tavro::desktop {

// One device of the account as the interface lists it. The texts marked with E are left out of the
// JSON when empty, so a reader must treat them as optional, whereas id, name and the three flags
// are written even when empty or false.
struct DeviceOutput {
  std::string ID;
  std::string Name;
  std::string Platform;
  std::string DeviceModel;
  std::string OSVersion;
  std::string LastSeen;
  bool IsCurrent = false;
  std::string Status;
  bool CanRename = false;
  bool CanRemove = false;

  // The defaulted comparison covers each member, so a new field joins it by itself. JsonFields
  // does not follow along: a field missing from its list compares but does not reach the
  // interface.
  bool operator==(const DeviceOutput&) const = default;
  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = DeviceOutput;
    return std::make_tuple(json::F("id", &T::ID), json::F("name", &T::Name), json::F("platform", &T::Platform, E),
                           json::F("deviceModel", &T::DeviceModel, E), json::F("osVersion", &T::OSVersion, E),
                           json::F("lastSeen", &T::LastSeen, E), json::F("isCurrent", &T::IsCurrent),
                           json::F("status", &T::Status, E), json::F("canRename", &T::CanRename),
                           json::F("canRemove", &T::CanRemove));
  }
};

// Devices is written without an omission mark on purpose of meaning: signed out gives null and an
// account without devices gives an empty list, two cases the interface can tell apart only while
// the member is present in both.
struct DeviceListOutput {
  // None (null) when signed out; else always a list.
  std::optional<std::vector<DeviceOutput>> Devices;
  // Count and limit are plain numbers that nothing here derives from the list, so whoever fills
  // the record sets them alongside it. Both stay 0 and are still written when Devices is null.
  int64_t DeviceCount = 0;
  int64_t DeviceLimit = 0;

  static constexpr auto JsonFields() {
    using T = DeviceListOutput;
    return std::make_tuple(json::F("devices", &T::Devices), json::F("deviceCount", &T::DeviceCount),
                           json::F("deviceLimit", &T::DeviceLimit));
  }
};

// One in-app message. Only id, title and isRead are certain to appear in the JSON; the rest,
// including the times, are texts whose empty value means "not given" and which then vanish from
// the output.
struct NotificationOutput {
  std::string ID;
  std::string Title;
  std::string Body;
  std::string Category;
  std::string Priority;
  std::string ActionURL;
  bool IsRead = false;
  std::string PublishedAt;
  std::string CreatedAt;
  std::string ReadAt;
  std::string ExpiresAt;
  std::string Deeplink;
  std::string CTALabel;
  // A separate target from Deeplink and ActionURL: the three are written under their own names and
  // none stands in for another here, so an empty one is not filled from the others.
  std::string CTADeeplink;

  bool operator==(const NotificationOutput&) const = default;
  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = NotificationOutput;
    return std::make_tuple(
        json::F("id", &T::ID), json::F("title", &T::Title), json::F("body", &T::Body, E),
        json::F("category", &T::Category, E), json::F("priority", &T::Priority, E),
        json::F("actionUrl", &T::ActionURL, E), json::F("isRead", &T::IsRead),
        json::F("publishedAt", &T::PublishedAt, E), json::F("createdAt", &T::CreatedAt, E),
        json::F("readAt", &T::ReadAt, E), json::F("expiresAt", &T::ExpiresAt, E), json::F("deeplink", &T::Deeplink, E),
        json::F("ctaLabel", &T::CTALabel, E), json::F("ctaDeeplink", &T::CTADeeplink, E));
  }
};

// One page of messages. The list is a plain vector, so no messages gives an empty list rather than
// null, and an empty NextCursor drops "nextCursor" from the JSON.
struct NotificationsOutput {
  std::vector<NotificationOutput> Messages;
  std::string NextCursor;
  // Carried apart from Messages, so it need not equal the number of unread entries in this page.
  int64_t UnreadCount = 0;

  static constexpr auto JsonFields() {
    using T = NotificationsOutput;
    return std::make_tuple(json::F("messages", &T::Messages),
                           json::F("nextCursor", &T::NextCursor, json::Omit::kEmpty),
                           json::F("unreadCount", &T::UnreadCount));
  }
};

// The answer to an action on messages. The new unread count is written even at 0, so the interface
// can replace its old number without loading the list again; the text appears only when there is
// one.
struct NotificationActionOutput {
  std::string Message;
  int64_t UnreadCount = 0;

  static constexpr auto JsonFields() {
    using T = NotificationActionOutput;
    return std::make_tuple(json::F("message", &T::Message, json::Omit::kEmpty),
                           json::F("unreadCount", &T::UnreadCount));
  }
};

// The answer to a redeemed code. A record left at its defaults serialises with only "message",
// since the plan, the expiry and the traffic state are each omitted while empty.
struct RedeemCodeOutput {
  // Starts as "ok" and carries no omission mark, so the member is present in the JSON even when no
  // other text is set; assigning an empty string would still write it.
  std::string Message = "ok";
  std::string PlanName;
  std::string ExpiresAt;
  std::optional<TrafficStateOutput> TrafficState;  // absent when it could not be read

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = RedeemCodeOutput;
    return std::make_tuple(json::F("message", &T::Message), json::F("planName", &T::PlanName, E),
                           json::F("expiresAt", &T::ExpiresAt, E), json::F("trafficState", &T::TrafficState, E));
  }
};

// One step of the referral reward scale. Count and RewardDays are written even at 0. Claimable is
// a flag of its own, not computed from Status here, so both have to be set consistently by whoever
// fills the record.
struct ReferralMilestoneOutput {
  int64_t Count = 0;
  int64_t RewardDays = 0;
  std::string Status;
  bool Claimable = false;

  bool operator==(const ReferralMilestoneOutput&) const = default;
  static constexpr auto JsonFields() {
    using T = ReferralMilestoneOutput;
    return std::make_tuple(json::F("count", &T::Count), json::F("rewardDays", &T::RewardDays),
                           json::F("status", &T::Status, json::Omit::kEmpty), json::F("claimable", &T::Claimable));
  }
};

// The account's referral standing. The code, the link and the two times disappear from the JSON
// when empty; the counts, both flags and the milestones stay, so zero, false and an empty list
// reach the interface as explicit values.
struct ReferralStatusOutput {
  std::string ReferralCode;
  std::string ReferralLink;
  int64_t CompletedReferralCount = 0;
  int64_t PendingReferralCount = 0;
  // Independent of HasBoundReferral: both can be false at once, so neither may be read as the
  // opposite of the other.
  bool CanBindReferral = false;
  bool HasBoundReferral = false;
  std::string BindingWindowExpiresAt;
  std::vector<ReferralMilestoneOutput> Milestones;
  int64_t TotalEarnedDays = 0;
  std::string PremiumExpiresAt;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ReferralStatusOutput;
    return std::make_tuple(
        json::F("referralCode", &T::ReferralCode, E), json::F("referralLink", &T::ReferralLink, E),
        json::F("completedReferralCount", &T::CompletedReferralCount),
        json::F("pendingReferralCount", &T::PendingReferralCount), json::F("canBindReferral", &T::CanBindReferral),
        json::F("hasBoundReferral", &T::HasBoundReferral),
        json::F("bindingWindowExpiresAt", &T::BindingWindowExpiresAt, E), json::F("milestones", &T::Milestones),
        json::F("totalEarnedDays", &T::TotalEarnedDays), json::F("premiumExpiresAt", &T::PremiumExpiresAt, E));
  }
};

// A routing template with its display texts. The members up to DisplayFromCache are omitted when
// empty or false, so a missing "recommended" reads as false; the five from ID on are written even
// when empty and give the interface something to fall back on.
struct RoutingTemplateOutput {
  std::string DisplayName;
  std::string DisplayDescription;
  std::string EffectSummary;
  std::string IconEmoji;
  bool Recommended = false;
  bool DisplayHidden = false;
  std::string DisplayLocale;
  bool DisplayFromCache = false;
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string DefaultOutbound;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = RoutingTemplateOutput;
    return std::make_tuple(
        json::F("displayName", &T::DisplayName, E), json::F("displayDescription", &T::DisplayDescription, E),
        json::F("effectSummary", &T::EffectSummary, E), json::F("iconEmoji", &T::IconEmoji, E),
        json::F("recommended", &T::Recommended, E), json::F("displayHidden", &T::DisplayHidden, E),
        json::F("displayLocale", &T::DisplayLocale, E), json::F("displayFromCache", &T::DisplayFromCache, E),
        json::F("id", &T::ID), json::F("name", &T::Name), json::F("description", &T::Description),
        json::F("icon", &T::Icon), json::F("defaultOutbound", &T::DefaultOutbound));
  }
};

// One geo-data file's state. The conversions in the routing desk fill this record by position, so
// the member order is part of its contract: swapping Name and Path would still compile and
// silently exchange the two texts.
struct GeoAssetFileOutput {
  std::string Name;
  std::string Path;
  // Kept apart from Ready, so a file can be reported as present on disk and still not ready for
  // use.
  bool Exists = false;
  int64_t SizeBytes = 0;
  bool Ready = false;
  std::string UpdatedAt;

  bool operator==(const GeoAssetFileOutput&) const = default;
  static constexpr auto JsonFields() {
    using T = GeoAssetFileOutput;
    return std::make_tuple(json::F("name", &T::Name), json::F("path", &T::Path), json::F("exists", &T::Exists),
                           json::F("sizeBytes", &T::SizeBytes), json::F("ready", &T::Ready),
                           json::F("updatedAt", &T::UpdatedAt, json::Omit::kEmpty));
  }
};

// The status of the geo-data folder, in one shape whether the daemon or the local check produced
// it. Error is a text inside a successful answer, left out of the JSON when empty, so a status
// with a problem can still list its files.
struct GeoAssetStatusOutput {
  std::string Directory;
  bool Ready = false;
  std::vector<GeoAssetFileOutput> Files;
  std::string Error;

  static constexpr auto JsonFields() {
    using T = GeoAssetStatusOutput;
    return std::make_tuple(json::F("directory", &T::Directory), json::F("ready", &T::Ready),
                           json::F("files", &T::Files), json::F("error", &T::Error, json::Omit::kEmpty));
  }
};

}  // namespace tavro::desktop
