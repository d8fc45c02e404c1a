// Commerce, engagement and routing-template records of the control-plane
// API: plans and checkout, portal sessions, in-app messages, promo codes,
// referrals and the routing templates the service offers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tavro::apirecords {

// One checkout option of a plan.
struct StripeCheckoutOption {
  // Variant and Interval differ from their JSON names, checkout_variant and billing_interval, so
  // search for both spellings when tracing a value.
  std::string Variant;
  // An integer, while ClientPlan::Price is floating point. Nothing here converts one into the
  // other, so do not compare or add them directly.
  int64_t UnitAmount = 0;
  std::string Currency;
  std::string Interval;
  // Starts at 0, so code that divides or multiplies by it must handle that value.
  int64_t IntervalCount = 0;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = StripeCheckoutOption;
    return std::make_tuple(json::F("checkout_variant", &T::Variant, E), json::F("unit_amount", &T::UnitAmount, E),
                           json::F("currency", &T::Currency, E), json::F("billing_interval", &T::Interval, E),
                           json::F("interval_count", &T::IntervalCount, E));
  }
};

// One purchasable plan.
struct ClientPlan {
  std::string ID;
  std::string Name;
  // Look entries up with find: operator[] inserts an empty text for a missing key and does not
  // compile on a const plan. Fall back to Name when the key is absent.
  std::map<std::string, std::string> NameI18n;
  std::string Description;
  std::map<std::string, std::string> DescriptionI18n;
  int64_t TrafficLimit = 0;
  int64_t SpeedLimit = 0;
  // Duration and DurationDays arrive as two numbers, and neither is computed from the other here.
  int64_t Duration = 0;
  int64_t DurationDays = 0;
  // A price such as 19.99 has no exact double, so avoid == on computed prices and round when
  // formatting.
  double Price = 0;
  std::string Currency;
  int64_t DeviceLimit = 0;
  std::vector<std::string> Features;
  // False until the reply sets it, so a plan sent without is_active looks the same as an inactive
  // one.
  bool IsActive = false;
  int64_t SortOrder = 0;
  bool Popular = false;
  std::string ProductIdentifier;
  // Independent of StripeCheckoutOptions: nothing makes the two lists equally long or pairs entry
  // i of one with entry i of the other. Match them by the Variant text, not by index.
  std::vector<std::string> StripeCheckoutVariants;
  std::vector<StripeCheckoutOption> StripeCheckoutOptions;
  std::string BillingPeriod;
  bool IsLifetime = false;
  std::string TermsURL;
  // Text despite its numeric sense, so it needs an empty check and parsing before any arithmetic.
  std::string AnnualEquivalentYears;
  bool Preselected = false;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ClientPlan;
    // Flags are not treated alike: is_active and popular are registered without kEmpty, while
    // is_lifetime and preselected carry it. Keep that difference when adding or moving entries.
    return std::make_tuple(
        json::F("id", &T::ID), json::F("name", &T::Name), json::F("name_i18n", &T::NameI18n, E),
        json::F("description", &T::Description, E), json::F("description_i18n", &T::DescriptionI18n, E),
        json::F("traffic_limit", &T::TrafficLimit), json::F("speed_limit", &T::SpeedLimit),
        json::F("duration", &T::Duration), json::F("duration_days", &T::DurationDays), json::F("price", &T::Price),
        json::F("currency", &T::Currency), json::F("device_limit", &T::DeviceLimit),
        json::F("features", &T::Features, E), json::F("is_active", &T::IsActive), json::F("sort_order", &T::SortOrder),
        json::F("popular", &T::Popular), json::F("product_identifier", &T::ProductIdentifier, E),
        json::F("stripe_checkout_variants", &T::StripeCheckoutVariants, E),
        json::F("stripe_checkout_options", &T::StripeCheckoutOptions, E),
        json::F("billing_period", &T::BillingPeriod, E), json::F("is_lifetime", &T::IsLifetime, E),
        json::F("terms_url", &T::TermsURL, E), json::F("annual_equivalent_years", &T::AnnualEquivalentYears, E),
        json::F("preselected", &T::Preselected, E));
  }
};

// The reply is an object with a "plans" member and not a bare array, hence this wrapper around the
// list.
struct ClientPlansResponse {
  std::vector<ClientPlan> Plans;

  static constexpr auto JsonFields() { return std::make_tuple(json::F("plans", &ClientPlansResponse::Plans)); }
};

// The answer of both checkout-session endpoints; the page to open is URL.
struct StripeCreateSessionResponse {
  std::string SessionID;
  // The one member registered without kEmpty. It still starts out empty, so check it before
  // opening a page.
  std::string URL;
  std::string Status;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = StripeCreateSessionResponse;
    return std::make_tuple(json::F("session_id", &T::SessionID, E), json::F("url", &T::URL),
                           json::F("status", &T::Status, E));
  }
};

// Carries no session id or status, unlike StripeCreateSessionResponse, so a non-empty URL is the
// sole sign of a usable answer.
struct StripePortalSessionResponse {
  std::string URL;

  static constexpr auto JsonFields() { return std::make_tuple(json::F("url", &StripePortalSessionResponse::URL)); }
};

// The call to action of an in-app message.
struct ClientMessageCTA {
  // The three parts are filled independently: a message can have a CTA whose URL and Deeplink are
  // both empty.
  std::string Label;
  std::string URL;
  std::string Deeplink;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ClientMessageCTA;
    return std::make_tuple(json::F("label", &T::Label, E), json::F("url", &T::URL, E),
                           json::F("deeplink", &T::Deeplink, E));
  }
};

// One in-app message.
struct ClientMessage {
  std::string ID;
  std::string Title;
  std::string Body;
  std::string Category;
  std::string Priority;
  // One of four places for a target, with Deeplink, CTA->URL and CTA->Deeplink. The record sets no
  // precedence, so code that follows a message must choose the order itself.
  std::string ActionURL;
  // Empty means that the read state was not given. The test !IsRead is true for that case and not
  // for a message sent as unread, which needs *IsRead == false.
  std::optional<bool> IsRead;
  std::string PublishedAt;
  std::string ReadAt;
  std::string ExpiresAt;
  std::string CreatedAt;
  std::string Deeplink;
  std::optional<ClientMessageCTA> CTA;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ClientMessage;
    return std::make_tuple(json::F("id", &T::ID), json::F("title", &T::Title), json::F("body", &T::Body, E),
                           json::F("category", &T::Category, E), json::F("priority", &T::Priority, E),
                           json::F("action_url", &T::ActionURL, E), json::F("is_read", &T::IsRead, E),
                           json::F("published_at", &T::PublishedAt, E), json::F("read_at", &T::ReadAt, E),
                           json::F("expires_at", &T::ExpiresAt, E), json::F("created_at", &T::CreatedAt, E),
                           json::F("deeplink", &T::Deeplink, E), json::F("cta", &T::CTA, E));
  }
};

// One page of in-app messages. Some services send the list as "items".
struct ClientMessagesPageResponse {
  // Messages and Items are mapped to separate names and are not merged by the field list. A reader
  // that looks at Messages alone sees an empty page when the service sent "items".
  std::vector<ClientMessage> Messages;
  std::vector<ClientMessage> Items;
  std::string NextCursor;
  // A plain 0 by default, so a missing count and a count of zero look alike here, unlike in
  // MessageActionResponse.
  int64_t UnreadCount = 0;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ClientMessagesPageResponse;
    return std::make_tuple(json::F("messages", &T::Messages, E), json::F("items", &T::Items, E),
                           json::F("next_cursor", &T::NextCursor, E), json::F("unread_count", &T::UnreadCount, E));
  }
};

// The answer of marking messages read.
struct MessageActionResponse {
  std::string Message;
  // Optional so that 0, nothing left unread, stays distinct from a reply without a count. Replace
  // a known count only when this holds a value.
  std::optional<int64_t> UnreadCount;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("message", &MessageActionResponse::Message, E),
                           json::F("unread_count", &MessageActionResponse::UnreadCount, E));
  }
};

// Held by value in PromoRedeemResponse, so it is there even when the reply named no promo;
// PlanName is then empty and DurationDays 0.
struct PromoGrant {
  std::string PlanName;
  int64_t DurationDays = 0;
  std::string CampaignKey;
  std::string EffectiveStartsAt;
  std::string EffectiveEndsAt;
  // Stored as sent and not recomputed from the two effective times, so the flag of a kept record
  // can go out of date.
  std::optional<bool> IsActiveNow;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = PromoGrant;
    return std::make_tuple(
        json::F("plan_name", &T::PlanName, E), json::F("duration_days", &T::DurationDays, E),
        json::F("campaign_key", &T::CampaignKey, E), json::F("effective_starts_at", &T::EffectiveStartsAt, E),
        json::F("effective_ends_at", &T::EffectiveEndsAt, E), json::F("is_active_now", &T::IsActiveNow, E));
  }
};

// The premium state as it stood in the redeem answer. It has no link to the profile or traffic
// records, which have to be refreshed on their own.
struct EntitlementSnapshot {
  std::string PlanName;
  std::string PremiumExpiresAt;
  std::optional<bool> IsActive;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = EntitlementSnapshot;
    return std::make_tuple(json::F("plan_name", &T::PlanName, E),
                           json::F("premium_expires_at", &T::PremiumExpiresAt, E),
                           json::F("is_active", &T::IsActive, E));
  }
};

struct PromoRedeemResponse {
  PromoGrant Promo;
  // Empty when the answer brought no entitlement; test it before reading the expiry, whereas Promo
  // can be read directly.
  std::optional<EntitlementSnapshot> Entitlement;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("promo", &PromoRedeemResponse::Promo),
                           json::F("entitlement", &PromoRedeemResponse::Entitlement, json::Omit::kEmpty));
  }
};

// One entry of ReferralStatusResponse::Milestones. Its Count is the milestone's own number and is
// not checked here against CompletedReferralCount.
struct ReferralMilestone {
  int64_t Count = 0;
  int64_t RewardDays = 0;
  std::string Status;
  // Independent of Status, and empty when not given, so a claim button needs *Claimable behind a
  // presence test and not the presence alone.
  std::optional<bool> Claimable;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ReferralMilestone;
    return std::make_tuple(json::F("count", &T::Count, E), json::F("reward_days", &T::RewardDays, E),
                           json::F("status", &T::Status, E), json::F("claimable", &T::Claimable, E));
  }
};

// The referral state (also the answer of binding a code and claiming a milestone).
struct ReferralStatusResponse {
  std::string ReferralCode;
  // An optional string has two blank forms: no value, and a value that is "". Test both before
  // showing or sharing the link.
  std::optional<std::string> ReferralLink;
  int64_t CompletedReferralCount = 0;
  int64_t PendingReferralCount = 0;
  // CanBindReferral and HasBoundReferral are separate optionals. Neither is the negation of the
  // other, and both can be empty.
  std::optional<bool> CanBindReferral;
  std::optional<bool> HasBoundReferral;
  std::string BindingWindowExpiresAt;
  std::vector<ReferralMilestone> Milestones;
  // Read from the reply and not summed from the RewardDays of the milestones, so the two totals
  // may differ.
  int64_t TotalEarnedDays = 0;
  std::string PremiumExpiresAt;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ReferralStatusResponse;
    return std::make_tuple(
        json::F("referral_code", &T::ReferralCode, E), json::F("referral_link", &T::ReferralLink, E),
        json::F("completed_referral_count", &T::CompletedReferralCount, E),
        json::F("pending_referral_count", &T::PendingReferralCount, E),
        json::F("can_bind_referral", &T::CanBindReferral, E), json::F("has_bound_referral", &T::HasBoundReferral, E),
        json::F("binding_window_expires_at", &T::BindingWindowExpiresAt, E), json::F("milestones", &T::Milestones, E),
        json::F("total_earned_days", &T::TotalEarnedDays, E), json::F("premium_expires_at", &T::PremiumExpiresAt, E));
  }
};

// A record without members: any JSON object is accepted and ignored.
struct EmptyResponse {
  // Returns std::tuple<>, a list of no fields, which gives the type the same JsonFields shape as
  // the other records.
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

// One rule of a routing template.
struct XrayRuleDTO {
  std::string Type;
  // Domain, IP, Port and Network start out empty and carry kEmpty; Type and OutboundTag do not.
  // Code that builds a rule should add just the conditions that are filled.
  std::vector<std::string> Domain;
  std::vector<std::string> IP;
  // Text, unlike the lists in Domain and IP, so parse it before using it as a number.
  std::string Port;
  std::string Network;
  // A name that nothing here checks, like RoutingTemplateDTO::DefaultOutbound; resolve it against
  // the known outbounds before applying the template.
  std::string OutboundTag;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = XrayRuleDTO;
    return std::make_tuple(json::F("type", &T::Type), json::F("domain", &T::Domain, E), json::F("ip", &T::IP, E),
                           json::F("port", &T::Port, E), json::F("network", &T::Network, E),
                           json::F("outbound_tag", &T::OutboundTag));
  }
};

// One routing template as the service sends it.
struct RoutingTemplateDTO {
  // The display texts sit beside the plain Name and Description and can be empty, so a view needs
  // a fallback to the plain pair.
  std::string DisplayName;
  std::string DisplayDescription;
  std::string EffectSummary;
  std::string IconEmoji;
  bool Recommended = false;
  // Only data: a hidden template stays in RoutingTemplatesResponse::Templates, so the code that
  // shows the list has to filter it out.
  bool DisplayHidden = false;
  std::string DisplayLocale;
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Icon;
  // Xray applies the first rule that matches, so keep the received order when converting or
  // filtering the list.
  std::vector<XrayRuleDTO> Rules;
  std::string DefaultOutbound;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = RoutingTemplateDTO;
    return std::make_tuple(
        json::F("display_name", &T::DisplayName, E), json::F("display_description", &T::DisplayDescription, E),
        json::F("effect_summary", &T::EffectSummary, E), json::F("icon_emoji", &T::IconEmoji, E),
        json::F("recommended", &T::Recommended, E), json::F("display_hidden", &T::DisplayHidden, E),
        json::F("display_locale", &T::DisplayLocale, E), json::F("id", &T::ID), json::F("name", &T::Name),
        json::F("description", &T::Description), json::F("icon", &T::Icon), json::F("rules", &T::Rules),
        json::F("default_outbound", &T::DefaultOutbound));
  }
};

struct RoutingTemplatesResponse {
  std::vector<RoutingTemplateDTO> Templates;
  // Kept as text. Equality shows whether the stamp changed, but text order need not be time order,
  // so parse it before asking which is newer.
  std::string LastUpdated;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("templates", &RoutingTemplatesResponse::Templates),
                           json::F("last_updated", &RoutingTemplatesResponse::LastUpdated, json::Omit::kEmpty));
  }
};

}  // namespace tavro::apirecords
