// The current checkout attempt and the records the page reads about it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <functional>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "base/wire_enum.h"
#include "desktop/commerce/profile.h"
#include "desktop/records/traffic_records.h"

namespace tavro::desktop {

// How the browser said a checkout ended, by the return link's "result":
// kUnknown for a missing or unrecognised result, kNone once no waiting
// checkout holds the return.
enum class CheckoutReturn { kNone, kSuccess, kCancel, kPortal, kUnknown };
inline constexpr base::WireName<CheckoutReturn> kCheckoutReturnNames[] = {
    {CheckoutReturn::kNone, ""},        {CheckoutReturn::kSuccess, "success"}, {CheckoutReturn::kCancel, "cancel"},
    {CheckoutReturn::kPortal, "portal"}, {CheckoutReturn::kUnknown, "unknown"},
};
constexpr auto WireNames(CheckoutReturn) {
  return std::span(kCheckoutReturnNames);
}

enum class CheckoutPhase { kIdle, kPending, kProcessing, kConfirmed, kFailed };
inline constexpr base::WireName<CheckoutPhase> kCheckoutPhaseNames[] = {
    {CheckoutPhase::kIdle, "idle"},           {CheckoutPhase::kPending, "pending"},
    {CheckoutPhase::kProcessing, "processing"}, {CheckoutPhase::kConfirmed, "confirmed"},
    {CheckoutPhase::kFailed, "failed"},
};
constexpr auto WireNames(CheckoutPhase) { return std::span(kCheckoutPhaseNames); }

// The entitlement check a success return that could not be attributed
// attaches to the checkout.
struct CheckoutEntitlementCheck {
  uint64_t generation = 0;
  std::string userID;
  bool isGuest = false;
  bool started = false;
  base::CancelFunc cancel;  // ends the running check; empty when none runs
};

// One checkout attempt. Records are compared by identity (the shared
// pointer), never by their fields.
struct CheckoutState {
  uint64_t Attempt = 0;
  std::string FunnelTrigger;
  bool FunnelReturned = false;
  std::string FunnelResult;
  bool FunnelPurchased = false;
  bool Restored = false;
  std::string IdempotencyKey;
  std::string PlanID;
  std::string Variant;
  std::string SessionID;
  CheckoutPhase State = CheckoutPhase::kIdle;
  base::Time StartedAt;
  bool Returned = false;
  bool RefreshOnly = false;
  std::shared_ptr<CheckoutEntitlementCheck> EntitlementCheck;
  base::Time PaidExpiryBefore;
  CheckoutReturn ReturnResult = CheckoutReturn::kNone;
  bool refreshing = false;
  bool Polling = false;
  base::Time PollStartedAt;
  int64_t Attempts = 0;
  bool SubscriptionExists = false;
  std::string LastError;
  bool Retryable = false;
  bool BrowserOpenFailed = false;
};

// The context of one read made for a checkout attempt; lives for one poll.
struct CheckoutRefresh {
  std::shared_ptr<CheckoutState> attempt;  // none: the read belongs to no attempt
  std::string key;                         // set for a confirmation read
  uint64_t generation = 0;
  bool paid = false;
  std::optional<TrafficStateOutput> traffic;
};

struct CheckoutStatusOutput {
  std::optional<UserProfileOutput> Profile;
  std::optional<TrafficStateOutput> Traffic;
  std::string State = "idle";
  std::string PlanID;
  std::string Variant;
  std::string IdempotencyKey;
  std::string PremiumAccessSource;
  std::string PremiumExpiresAt;
  std::string StartedAt;
  std::string LastError;
  int64_t Attempts = 0;
  uint64_t CheckoutAttempt = 0;
  bool RefreshOnly = false;
  bool Restored = false;
  bool Abandoned = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = CheckoutStatusOutput;
    constexpr auto E = Omit::kEmpty;
    return std::make_tuple(F("profile", &T::Profile, E), F("traffic", &T::Traffic, E), F("state", &T::State),
                           F("planId", &T::PlanID, E), F("variant", &T::Variant, E),
                           F("idempotencyKey", &T::IdempotencyKey, E),
                           F("premiumAccessSource", &T::PremiumAccessSource, E),
                           F("premiumExpiresAt", &T::PremiumExpiresAt, E), F("startedAt", &T::StartedAt, E),
                           F("lastError", &T::LastError, E), F("attempts", &T::Attempts),
                           F("checkoutAttempt", &T::CheckoutAttempt, E), F("refreshOnly", &T::RefreshOnly, E),
                           F("restored", &T::Restored, E), F("abandoned", &T::Abandoned, E));
  }
};

struct StripeCheckoutOutput {
  std::string SessionID;
  std::string URL;
  std::string Status;
  std::string IdempotencyKey;
  std::string Variant;
  std::string PlanID;
  bool BrowserOpenFailed = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = StripeCheckoutOutput;
    return std::make_tuple(F("sessionId", &T::SessionID, Omit::kEmpty), F("url", &T::URL),
                           F("status", &T::Status, Omit::kEmpty), F("idempotencyKey", &T::IdempotencyKey),
                           F("variant", &T::Variant), F("planId", &T::PlanID),
                           F("browserOpenFailed", &T::BrowserOpenFailed, Omit::kEmpty));
  }
};

struct CheckoutEntitlementsOutput {
  UserProfileOutput Profile;
  uint64_t Generation = 0;

  static constexpr auto JsonFields() {
    using json::F;
    return std::make_tuple(F("profile", &CheckoutEntitlementsOutput::Profile),
                           F("generation", &CheckoutEntitlementsOutput::Generation));
  }
};

struct StripePortalOutput {
  std::string URL;

  static constexpr auto JsonFields() { return std::make_tuple(json::F("url", &StripePortalOutput::URL)); }
};

struct CryptoCheckoutOutput {
  std::string InvoiceID;
  std::string PayURL;
  std::string Status;
  std::string ExpiresAt;
  std::string IdempotencyKey;
  std::string Variant;
  std::string PlanID;
  bool BrowserOpenFailed = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = CryptoCheckoutOutput;
    return std::make_tuple(F("invoiceId", &T::InvoiceID), F("payUrl", &T::PayURL), F("status", &T::Status),
                           F("expiresAt", &T::ExpiresAt, Omit::kEmpty), F("idempotencyKey", &T::IdempotencyKey),
                           F("variant", &T::Variant), F("planId", &T::PlanID),
                           F("browserOpenFailed", &T::BrowserOpenFailed, Omit::kEmpty));
  }
};

struct CryptoCheckoutStatusOutput {
  std::string State;
  std::string InvoiceID;
  std::string Variant;
  std::string GrantEnd;
  std::string PremiumExpiresAt;
  std::optional<UserProfileOutput> Profile;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = CryptoCheckoutStatusOutput;
    constexpr auto E = Omit::kEmpty;
    return std::make_tuple(F("state", &T::State), F("invoiceId", &T::InvoiceID, E), F("variant", &T::Variant, E),
                           F("grantEnd", &T::GrantEnd, E), F("premiumExpiresAt", &T::PremiumExpiresAt, E),
                           F("profile", &T::Profile, E));
  }
};

// The element of a plan's crypto options (never filled in this build).
struct CryptoOptionOutput {
  std::string Variant;
  std::string PlanID;
  int64_t DurationDays = 0;
  int64_t UnitAmount = 0;
  std::string Currency;
  bool Available = false;
  std::string UnavailableReason;
  double MinUSD = 0;
  std::vector<std::string> AcceptedCurrencies;
  bool IsLifetime = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = CryptoOptionOutput;
    constexpr auto E = Omit::kEmpty;
    return std::make_tuple(F("variant", &T::Variant), F("planId", &T::PlanID), F("durationDays", &T::DurationDays),
                           F("unitAmount", &T::UnitAmount), F("currency", &T::Currency), F("available", &T::Available),
                           F("unavailableReason", &T::UnavailableReason, E), F("minUsd", &T::MinUSD, E),
                           F("acceptedCurrencies", &T::AcceptedCurrencies, E), F("isLifetime", &T::IsLifetime, E));
  }
};

// What a checkout-return deep link did to the current checkout.
struct CheckoutReturnNote {
  uint64_t checkoutAttempt = 0;     // the link is attributed to this checkout (0: not)
  uint64_t entitlementAttempt = 0;  // an entitlement check waits for this checkout (0: none)
};

// The fields of one paywall-funnel event: the trigger current when the
// checkout started, the result ("" for none) and the plan value (the
// checkout's variant).
struct PaywallEventFields {
  std::string trigger;
  std::string result;
  std::string plan;
};
using PaywallRecorder = std::function<void(const std::string& event, const PaywallEventFields& fields)>;

}  // namespace tavro::desktop
