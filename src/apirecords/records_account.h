// Account records of the control-plane API: traffic quota, network access,
// login and profile answers, devices and login codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavro::apirecords {

// What the account may use now.
struct NetworkAccess {
  // Empty is a third state beside true and false. A plain if (Allowed) asks only whether a value
  // is there, so read the answer with *Allowed, or with value_or after choosing a default.
  std::optional<bool> Allowed;
  std::string Mode;
  std::string Reason;
  std::optional<bool> IndependentNodesAllowed;
  std::optional<bool> SharedNodesAllowed;
  std::optional<bool> UpgradePromptRequired;

  // Pairs each JSON name with a pointer to its member. A member left out of this list has no JSON
  // name, so a new field needs both its declaration and an entry here.
  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = NetworkAccess;
    return std::make_tuple(json::F("allowed", &T::Allowed, E), json::F("mode", &T::Mode, E),
                           json::F("reason", &T::Reason, E),
                           json::F("independent_nodes_allowed", &T::IndependentNodesAllowed, E),
                           json::F("shared_nodes_allowed", &T::SharedNodesAllowed, E),
                           json::F("upgrade_prompt_required", &T::UpgradePromptRequired, E));
  }
};

// Nested in TrafficState as an optional, so a state without a plan differs from a plan whose
// members are all blank.
struct TrafficStatePlan {
  std::string Code;
  std::string Name;
  // Starts at 0, so a stored 0 does not show whether a limit was sent; DeviceInfo and
  // DeviceListResponse keep theirs optional.
  int64_t DeviceLimit = 0;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = TrafficStatePlan;
    return std::make_tuple(json::F("code", &T::Code, E), json::F("name", &T::Name, E),
                           json::F("device_limit", &T::DeviceLimit, E));
  }
};

// The account's traffic quota.
struct TrafficState {
  // A default-built state, which DecodeTrafficStateReply returns for null, reads as neither
  // unlimited nor exhausted, with a limit of 0. These flags alone cannot tell it from a real
  // answer.
  bool IsUnlimited = false;
  bool IsExhausted = false;
  int64_t TrafficUsed = 0;
  int64_t TrafficLimit = 0;
  // Read from the reply as a field of its own and not computed as TrafficLimit - TrafficUsed, so
  // the three need not agree.
  int64_t TrafficRemaining = 0;
  int64_t StateVersion = 0;
  std::string QuotaCycleID;
  std::optional<TrafficStatePlan> Plan;
  // The type is qualified because the member has the same name: inside the struct, plain
  // NetworkAccess would mean the member and the declaration would be ill-formed.
  std::optional<apirecords::NetworkAccess> NetworkAccess;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = TrafficState;
    // The two flags and three counters are registered without kEmpty, unlike the rest, since false
    // and 0 are ordinary values for them.
    return std::make_tuple(json::F("is_unlimited", &T::IsUnlimited), json::F("is_exhausted", &T::IsExhausted),
                           json::F("traffic_used", &T::TrafficUsed), json::F("traffic_limit", &T::TrafficLimit),
                           json::F("traffic_remaining", &T::TrafficRemaining),
                           json::F("state_version", &T::StateVersion, E),
                           json::F("quota_cycle_id", &T::QuotaCycleID, E), json::F("plan", &T::Plan, E),
                           json::F("network_access", &T::NetworkAccess, E));
  }
};

// Held as an optional in LoginResponse but by value in ProfileResponse. A missing user is
// therefore an empty optional in the first and a record with an empty ID in the second.
struct UserInfo {
  std::string ID;
  std::string Email;
  std::string Status;
  std::string PlanName;
  std::string PlanExpiresAt;
  std::optional<bool> IsGuest;
  std::optional<bool> EmailVerified;
  // Optional, whereas TrafficState::IsUnlimited is a plain bool; copying this one into the other
  // needs a choice for the empty case.
  std::optional<bool> IsUnlimitedTraffic;
  // A ProfileResponse can hold these totals twice, here and in its TrafficState, and nothing in
  // the records keeps the pairs equal.
  int64_t TrafficUsed = 0;
  int64_t TrafficLimit = 0;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = UserInfo;
    return std::make_tuple(json::F("id", &T::ID), json::F("email", &T::Email, E), json::F("status", &T::Status, E),
                           json::F("plan_name", &T::PlanName, E), json::F("plan_expires_at", &T::PlanExpiresAt, E),
                           json::F("is_guest", &T::IsGuest, E), json::F("email_verified", &T::EmailVerified, E),
                           json::F("is_unlimited_traffic", &T::IsUnlimitedTraffic, E),
                           json::F("traffic_used", &T::TrafficUsed, E), json::F("traffic_limit", &T::TrafficLimit, E));
  }
};

// One device of the account.
struct DeviceInfo {
  // Separate from DeviceID, which has its own JSON name; LoginResponse::String() prints this one.
  std::string ID;
  std::string DeviceID;
  std::string Name;
  std::string Platform;
  std::string DeviceModel;
  std::string OSVersion;
  std::string LastSeen;
  std::optional<bool> IsCurrent;
  std::string Status;
  std::string CreatedAt;
  std::optional<int64_t> DeviceCount;
  std::optional<int64_t> DeviceLimit;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = DeviceInfo;
    return std::make_tuple(json::F("id", &T::ID), json::F("device_id", &T::DeviceID, E), json::F("name", &T::Name, E),
                           json::F("platform", &T::Platform, E), json::F("device_model", &T::DeviceModel, E),
                           json::F("os_version", &T::OSVersion, E), json::F("last_seen", &T::LastSeen, E),
                           json::F("is_current", &T::IsCurrent, E), json::F("status", &T::Status, E),
                           json::F("created_at", &T::CreatedAt, E), json::F("device_count", &T::DeviceCount, E),
                           json::F("device_limit", &T::DeviceLimit, E));
  }
};

// DeviceCount is read from the reply, not taken from Devices.size(), so the two may differ. An
// empty DeviceCount means that no count was given, not that there are no devices.
struct DeviceListResponse {
  std::vector<DeviceInfo> Devices;
  std::optional<int64_t> DeviceCount;
  std::optional<int64_t> DeviceLimit;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = DeviceListResponse;
    return std::make_tuple(json::F("devices", &T::Devices), json::F("device_count", &T::DeviceCount, E),
                           json::F("device_limit", &T::DeviceLimit, E));
  }
};

// The answer of guest registration, code verification and session renewal.
// Token is a credential: log String(), never the record's JSON.
struct LoginResponse {
  std::string Token;
  std::optional<UserInfo> User;
  std::optional<DeviceInfo> Device;
  std::optional<apirecords::TrafficState> TrafficState;
  // Filled from the top-level network_access. The step that copies such a value into the traffic
  // state belongs to DecodeTrafficStateReply, so here TrafficState->NetworkAccess can be empty
  // while this one is set.
  std::optional<apirecords::NetworkAccess> NetworkAccess;
  std::optional<bool> IsNewUser;
  std::string MergeStatus;
  // Not part of String(), so a logged summary shows MergeStatus without the action.
  std::string MergeRequiredAction;

  // Summary for diagnostics, with the token redacted.
  std::string String() const;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = LoginResponse;
    // The token is mapped like any other member; the redaction lives in String() alone.
    return std::make_tuple(json::F("token", &T::Token), json::F("user", &T::User, E), json::F("device", &T::Device, E),
                           json::F("traffic_state", &T::TrafficState, E),
                           json::F("network_access", &T::NetworkAccess, E), json::F("is_new_user", &T::IsNewUser, E),
                           json::F("merge_status", &T::MergeStatus, E),
                           json::F("merge_required_action", &T::MergeRequiredAction, E));
  }
};

// A welcome-gift offer inside the profile.
struct WelcomeGift {
  std::string CampaignID;
  int64_t Days = 0;
  // Both times stay text as received and neither is derived from Days, so parse them before
  // comparing or adding.
  std::string GrantedAt;
  std::string ExpiresAt;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = WelcomeGift;
    return std::make_tuple(json::F("campaign_id", &T::CampaignID), json::F("days", &T::Days),
                           json::F("granted_at", &T::GrantedAt, E), json::F("expires_at", &T::ExpiresAt, E));
  }
};

// User is a plain member, so it exists even when the reply had none; check User.ID before relying
// on it. The traffic state and the gift are optionals and must be tested before they are
// dereferenced.
struct ProfileResponse {
  UserInfo User;
  std::optional<apirecords::TrafficState> TrafficState;
  std::optional<bool> HasActivePromo;
  std::string PromoExpiresAt;
  std::string PremiumAccessSource;
  std::string PremiumPaidProvider;
  std::string PremiumPaidStripeKind;
  std::string StripeCardSubscriptionStatus;
  std::optional<bool> IsLifetime;
  std::string DirectCheckoutEmailBindStatus;
  // An empty optional means no offer, which differs from an offer whose Days is 0.
  std::optional<apirecords::WelcomeGift> WelcomeGift;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = ProfileResponse;
    return std::make_tuple(json::F("user", &T::User), json::F("traffic_state", &T::TrafficState, E),
                           json::F("has_active_promo", &T::HasActivePromo, E),
                           json::F("promo_expires_at", &T::PromoExpiresAt, E),
                           json::F("premium_access_source", &T::PremiumAccessSource, E),
                           json::F("premium_paid_provider", &T::PremiumPaidProvider, E),
                           json::F("premium_paid_stripe_kind", &T::PremiumPaidStripeKind, E),
                           json::F("stripe_card_subscription_status", &T::StripeCardSubscriptionStatus, E),
                           json::F("is_lifetime", &T::IsLifetime, E),
                           json::F("direct_checkout_email_bind_status", &T::DirectCheckoutEmailBindStatus, E),
                           json::F("welcome_gift", &T::WelcomeGift, E));
  }
};

// The answer of a login-code request or resend.
struct OTPCodeResponse {
  std::string Message;
  // ResendAfter and ExpiresAt are integers that start at 0, so an unset value looks like a sent 0.
  // WelcomeGift::ExpiresAt is text, so the two expiry fields cannot share parsing code.
  int64_t ResendAfter = 0;
  int64_t ExpiresAt = 0;
  std::string DeliveryTarget;

  static constexpr auto JsonFields() {
    constexpr auto E = json::Omit::kEmpty;
    using T = OTPCodeResponse;
    return std::make_tuple(json::F("message", &T::Message, E), json::F("resend_after", &T::ResendAfter, E),
                           json::F("expires_at", &T::ExpiresAt, E), json::F("delivery_target", &T::DeliveryTarget, E));
  }
};

// The traffic-state endpoint answers in one of two forms: wrapped,
// {"traffic_state": {...}, "network_access": {...}} (top-level names matched
// exactly), or the bare state. In the wrapped form a network access sent
// beside the state is attached when the state has none of its own (a null
// one attaches a record with every member absent; one that does not fit is
// ignored). A reply that is not an object fails; null gives the empty state.
base::Result<TrafficState> DecodeTrafficStateReply(const json::Value& reply);
// The same over the reply body; a blank body gives the empty state.
base::Result<TrafficState> DecodeTrafficStateReplyText(std::string_view body);

}  // namespace tavro::apirecords
