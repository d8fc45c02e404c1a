#include "desktop/commerce/plans.h"

#include <regex>

#include "base/strings.h"
#include "httptransport/url.h"

namespace tavro::desktop {

std::optional<CheckoutVariant> directCheckoutVariant(std::string_view text) {
  return base::FromWire<CheckoutVariant>(base::ToLower(base::TrimSpace(text)));
}

bool isRecurring(CheckoutVariant v) {
  switch (v) {
    case CheckoutVariant::kCardSubscription:
    case CheckoutVariant::kCardSubscriptionMonthly:
    case CheckoutVariant::kCardSubscriptionQuarterly:
    case CheckoutVariant::kCardSubscriptionAnnual:
      return true;
    case CheckoutVariant::kAlipay30Day:
    case CheckoutVariant::kAlipay90Day:
    case CheckoutVariant::kAlipay365Day:
    case CheckoutVariant::kCardLifetime:
      return false;
  }
  return false;
}

bool isAlipay(CheckoutVariant v) {
  switch (v) {
    case CheckoutVariant::kAlipay30Day:
    case CheckoutVariant::kAlipay90Day:
    case CheckoutVariant::kAlipay365Day:
      return true;
    case CheckoutVariant::kCardSubscription:
    case CheckoutVariant::kCardSubscriptionMonthly:
    case CheckoutVariant::kCardSubscriptionQuarterly:
    case CheckoutVariant::kCardSubscriptionAnnual:
    case CheckoutVariant::kCardLifetime:
      return false;
  }
  return false;
}

namespace {

// The billing rule of a recurring variant: interval and count (0: any above 0).
struct BillingRule {
  std::string_view interval;
  int64_t count;
};

BillingRule recurringRule(CheckoutVariant v) {
  switch (v) {
    case CheckoutVariant::kCardSubscription:
      return {"month", 0};
    case CheckoutVariant::kCardSubscriptionMonthly:
      return {"month", 1};
    case CheckoutVariant::kCardSubscriptionQuarterly:
      return {"month", 3};
    case CheckoutVariant::kCardSubscriptionAnnual:
      return {"year", 1};
    case CheckoutVariant::kAlipay30Day:
    case CheckoutVariant::kAlipay90Day:
    case CheckoutVariant::kAlipay365Day:
    case CheckoutVariant::kCardLifetime:
      return {"one_time", 0};
  }
  return {"one_time", 0};
}

}  // namespace

bool isLifetimePlan(const apirecords::ClientPlan& plan) { return base::EqualFold(base::TrimSpace(plan.BillingPeriod), "lifetime"); }

std::string lifetimeTermsURL(const apirecords::ClientPlan& plan) {
  if (!isLifetimePlan(plan)) return "";
  const std::string t(base::TrimSpace(plan.TermsURL));
  auto u = httptransport::ParseURL(t);
  if (!u || u->scheme != "https" || u->host.empty() || u->hasUser || u->hasPassword) return "";
  return t;
}

std::string lifetimeAnnualEquivalent(const apirecords::ClientPlan& plan) {
  if (!isLifetimePlan(plan)) return "";
  static const std::regex kNumber(R"(^[0-9]+(\.[0-9]+)?$)");
  const std::string t(base::TrimSpace(plan.AnnualEquivalentYears));
  return std::regex_match(t, kNumber) ? t : "";
}

bool lifetimeEntryEnabled(std::string_view channel, const appconfig::FeatureFlags& flags) {
  return base::EqualFold(base::TrimSpace(channel), kPurchaseChannel) && flags.LifetimePlanEnabled;
}

std::optional<apirecords::StripeCheckoutOption> findCheckoutOption(const std::vector<apirecords::StripeCheckoutOption>& options,
                                                            std::string_view variant) {
  for (const auto& o : options) {
    if (base::EqualFold(base::TrimSpace(o.Variant), variant)) return o;
  }
  return std::nullopt;
}

SubscriptionPlanOutput subscriptionPlanOutput(const apirecords::ClientPlan& plan) {
  SubscriptionPlanOutput out;
  const bool lifetime = isLifetimePlan(plan);
  for (const auto& raw : plan.StripeCheckoutVariants) {
    std::string v = base::ToLower(base::TrimSpace(raw));
    if (!v.empty()) out.CheckoutVariants.push_back(std::move(v));
  }
  for (const auto& v : out.CheckoutVariants) {
    auto variant = base::FromWire<CheckoutVariant>(v);
    if (!variant) continue;
    if ((*variant == CheckoutVariant::kCardLifetime) != lifetime) continue;
    auto option = findCheckoutOption(plan.StripeCheckoutOptions, v);
    if (!option) continue;
    const std::string currency(base::TrimSpace(option->Currency));
    if (option->UnitAmount <= 0 || currency.empty() || option->IntervalCount <= 0) continue;
    const std::string interval = base::ToLower(base::TrimSpace(option->Interval));
    const BillingRule rule = recurringRule(*variant);
    if (interval != rule.interval) continue;
    if (isRecurring(*variant) && rule.count != 0 && option->IntervalCount != rule.count) continue;
    out.CheckoutOptions.push_back(CheckoutOptionOutput{v, option->UnitAmount, base::ToUpper(currency), interval,
                                                       option->IntervalCount, isRecurring(*variant)});
  }
  out.ID = plan.ID;
  out.Name = plan.Name;
  out.NameI18n = plan.NameI18n;
  out.Description = plan.Description;
  out.DescriptionI18n = plan.DescriptionI18n;
  out.TrafficLimit = plan.TrafficLimit;
  out.SpeedLimit = plan.SpeedLimit;
  out.DurationDays = plan.DurationDays != 0 ? plan.DurationDays : plan.Duration;
  out.Price = plan.Price;
  const std::string currency(base::TrimSpace(plan.Currency));
  out.Currency = currency.empty() ? "USD" : base::ToUpper(currency);
  out.DeviceLimit = plan.DeviceLimit;
  out.Features = plan.Features;
  out.Popular = plan.Popular;
  out.ProductIdentifier = plan.ProductIdentifier;
  out.IsLifetime = lifetime;
  out.TermsURL = lifetimeTermsURL(plan);
  out.AnnualEquivalentYears = lifetimeAnnualEquivalent(plan);
  out.Preselected = plan.Preselected;
  return out;
}

}  // namespace tavro::desktop
