// The plans this client sells through its direct checkout: the payment
// variants it offers, the billing rule each option must meet, and the plan
// records of the page's plans sheet.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apirecords/records_commerce.h"
#include "appconfig/flags.h"
#include "base/json.h"
#include "base/wire_enum.h"

namespace tavro::desktop {

// The build's purchase channel.
inline constexpr std::string_view kPurchaseChannel = "direct";

// The only payment variants the client offers or accepts.
enum class CheckoutVariant {
  kCardSubscription,
  kCardSubscriptionMonthly,
  kCardSubscriptionQuarterly,
  kCardSubscriptionAnnual,
  kAlipay30Day,
  kAlipay90Day,
  kAlipay365Day,
  kCardLifetime,
};
inline constexpr base::WireName<CheckoutVariant> kCheckoutVariantNames[] = {
    {CheckoutVariant::kCardSubscription, "card_subscription"},
    {CheckoutVariant::kCardSubscriptionMonthly, "card_subscription_monthly"},
    {CheckoutVariant::kCardSubscriptionQuarterly, "card_subscription_quarterly"},
    {CheckoutVariant::kCardSubscriptionAnnual, "card_subscription_annual"},
    {CheckoutVariant::kAlipay30Day, "alipay_30_day"},
    {CheckoutVariant::kAlipay90Day, "alipay_90_day"},
    {CheckoutVariant::kAlipay365Day, "alipay_365_day"},
    {CheckoutVariant::kCardLifetime, "card_lifetime"},
};
constexpr auto WireNames(CheckoutVariant) { return std::span(kCheckoutVariantNames); }

// The variant of a text, trimmed and compared in lower case.
std::optional<CheckoutVariant> directCheckoutVariant(std::string_view text);
bool isRecurring(CheckoutVariant v);
bool isAlipay(CheckoutVariant v);

struct CheckoutOptionOutput {
  std::string Variant;
  int64_t UnitAmount = 0;
  std::string Currency;
  std::string Interval;
  int64_t IntervalCount = 0;
  bool Recurring = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = CheckoutOptionOutput;
    return std::make_tuple(F("variant", &T::Variant), F("unitAmount", &T::UnitAmount), F("currency", &T::Currency),
                           F("interval", &T::Interval, Omit::kEmpty), F("intervalCount", &T::IntervalCount),
                           F("recurring", &T::Recurring));
  }
  bool operator==(const CheckoutOptionOutput&) const = default;
};

struct SubscriptionPlanOutput {
  std::string ID;
  std::string Name;
  std::map<std::string, std::string> NameI18n;
  std::string Description;
  std::map<std::string, std::string> DescriptionI18n;
  int64_t TrafficLimit = 0;
  int64_t SpeedLimit = 0;
  int64_t DurationDays = 0;
  double Price = 0;
  std::string Currency;
  int64_t DeviceLimit = 0;
  std::vector<std::string> Features;
  bool Popular = false;
  std::string ProductIdentifier;
  std::vector<std::string> CheckoutVariants;
  std::vector<CheckoutOptionOutput> CheckoutOptions;
  bool IsLifetime = false;
  std::string TermsURL;
  std::string AnnualEquivalentYears;
  bool Preselected = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using T = SubscriptionPlanOutput;
    constexpr auto E = Omit::kEmpty;
    return std::make_tuple(
        F("id", &T::ID), F("name", &T::Name), F("nameI18n", &T::NameI18n, E), F("description", &T::Description, E),
        F("descriptionI18n", &T::DescriptionI18n, E), F("trafficLimit", &T::TrafficLimit),
        F("speedLimit", &T::SpeedLimit), F("durationDays", &T::DurationDays), F("price", &T::Price),
        F("currency", &T::Currency), F("deviceLimit", &T::DeviceLimit), F("features", &T::Features, E),
        F("popular", &T::Popular), F("productIdentifier", &T::ProductIdentifier, E),
        F("checkoutVariants", &T::CheckoutVariants), F("checkoutOptions", &T::CheckoutOptions),
        F("isLifetime", &T::IsLifetime, E), F("termsUrl", &T::TermsURL, E),
        F("annualEquivalentYears", &T::AnnualEquivalentYears, E), F("preselected", &T::Preselected, E));
  }
};

bool isLifetimePlan(const apirecords::ClientPlan& plan);
// The trimmed https terms address of a lifetime plan; else empty.
std::string lifetimeTermsURL(const apirecords::ClientPlan& plan);
// The trimmed "12" or "12.5" of a lifetime plan; else empty.
std::string lifetimeAnnualEquivalent(const apirecords::ClientPlan& plan);
// Lifetime plans are offered: the direct channel and the remote flag.
bool lifetimeEntryEnabled(std::string_view channel, const appconfig::FeatureFlags& flags);
// The first option of the variant (trimmed, ignoring case).
std::optional<apirecords::StripeCheckoutOption> findCheckoutOption(const std::vector<apirecords::StripeCheckoutOption>& options,
                                                            std::string_view variant);
SubscriptionPlanOutput subscriptionPlanOutput(const apirecords::ClientPlan& plan);

}  // namespace tavro::desktop
