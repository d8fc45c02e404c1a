#include "commerce_desk.h"

#include "base/strings.h"

namespace tavro::standin {

namespace {

using json::Value;

Action reply(int status, const Value& v) {
  Action a;
  a.status = status;
  a.body = json::Dump(v);
  return a;
}

Action failure(int status, const std::string& code, const std::string& message) {
  Value v{{"error", message}, {"message", message}};
  if (!code.empty()) v["code"] = code;
  return reply(status, v);
}

// The account behind "Bearer tok-<user>-<n>".
std::string tokenOwner(const RecordedRequest& r) {
  std::string auth = r.Header("Authorization");
  const std::string prefix = "Bearer tok-";
  if (!base::HasPrefix(auth, prefix)) return "";
  auth = auth.substr(prefix.size());
  const size_t dash = auth.rfind('-');
  return dash == std::string::npos ? auth : auth.substr(0, dash);
}

Value option(const std::string& variant, int64_t amount, const std::string& currency, const std::string& interval,
             int64_t count) {
  return Value{{"checkout_variant", variant},
               {"unit_amount", amount},
               {"currency", currency},
               {"billing_interval", interval},
               {"interval_count", count}};
}

Value plan(const std::string& id, const std::string& name, int64_t days, double price, const std::string& currency,
           const Value& variants, const Value& options) {
  return Value{{"id", id},
               {"name", name},
               {"traffic_limit", 0},
               {"speed_limit", 0},
               {"duration", days},
               {"duration_days", days},
               {"price", price},
               {"currency", currency},
               {"device_limit", 5},
               {"features", Value::array({"All locations", "No traffic limit"})},
               {"is_active", true},
               {"popular", false},
               {"stripe_checkout_variants", variants},
               {"stripe_checkout_options", options},
               {"billing_period", days >= 365 ? "year" : "month"}};
}

}  // namespace

Value CommerceDesk::DefaultPlans(bool includeLifetime) {
  Value plans = Value::array();
  plans.push_back(plan("premium-month", "Premium monthly", 30, 6.99, "eur",
                       Value::array({"card_subscription_monthly", "Card_Subscription", "alipay_30_day"}),
                       Value::array({option("card_subscription_monthly", 699, "eur", "month", 1),
                                     option("card_subscription", 699, "eur", "month", 1),
                                     option("alipay_30_day", 4900, "cny", "one_time", 1)})));
  plans.push_back(plan("premium-quarter", "Premium quarterly", 90, 17.99, "USD",
                       Value::array({"card_subscription_quarterly", "alipay_90_day"}),
                       Value::array({option("card_subscription_quarterly", 1799, "usd", "month", 3),
                                     option("alipay_90_day", 12900, "cny", "one_time", 1)})));
  plans.push_back(plan("premium-year", "Premium yearly", 365, 49.99, "",
                       Value::array({" card_subscription_annual ", "alipay_365_day"}),
                       Value::array({option("card_subscription_annual", 4999, "usd", "year", 1),
                                     option("alipay_365_day", 39900, "cny", "one_time", 1)})));
  Value retired = plan("premium-old", "Premium (old)", 30, 4.99, "eur", Value::array({"card_subscription"}),
                       Value::array({option("card_subscription", 499, "eur", "month", 1)}));
  retired["is_active"] = false;
  plans.push_back(retired);
  if (includeLifetime) {
    Value lifetime = plan("premium-lifetime", "Premium for life", 0, 149.0, "eur", Value::array({"card_lifetime"}),
                          Value::array({option("card_lifetime", 14900, "eur", "one_time", 1)}));
    lifetime["billing_period"] = "lifetime";
    lifetime["terms_url"] = "https://zelmar.example/terms/lifetime";
    lifetime["annual_equivalent_years"] = "12.5";
    plans.push_back(lifetime);
  }
  return plans;
}

CommerceDesk::CommerceDesk(Service& service) {
  service.Respond("GET", kProfile, [state = state_](const RecordedRequest& r) -> std::optional<Action> {
    std::lock_guard l(state->mu);
    const int read = ++state->profileReads;
    const std::string key = r.Header("Idempotency-Key");
    if (!key.empty()) state->confirmationKeys.push_back(key);
    const ProfileScript& p = state->profile;
    const std::string id = !p.userID.empty() ? p.userID : tokenOwner(r);
    Value user{{"id", id}, {"email", p.guest ? "" : "ada@example.com"}, {"plan_name", "Free"},
               {"is_guest", p.guest}, {"email_verified", !p.guest}};
    Value body{{"user", user}};
    const bool paid = p.paidFromRead > 0 && read >= p.paidFromRead;
    if (paid) {
      body["user"]["plan_name"] = "Premium";
      body["user"]["plan_expires_at"] = p.paidUntil;
      body["premium_access_source"] = "paid";
      body["premium_paid_provider"] = "stripe";
      body["premium_paid_stripe_kind"] = p.paidKind;
      if (p.lifetime) body["is_lifetime"] = true;
    } else if (!p.paidBeforeUntil.empty()) {
      body["user"]["plan_name"] = "Premium";
      body["user"]["plan_expires_at"] = p.paidBeforeUntil;
      body["premium_access_source"] = "paid";
      body["premium_paid_provider"] = "alipay";
    }
    if (!p.cardStatus.empty()) body["stripe_card_subscription_status"] = p.cardStatus;
    if (!key.empty()) body["stripe_checkout_paid"] = paid;
    return reply(200, body);
  });
  service.Respond("GET", kPlans, [state = state_](const RecordedRequest& r) -> std::optional<Action> {
    std::lock_guard l(state->mu);
    if (state->plans) return reply(200, Value{{"plans", *state->plans}});
    return reply(200, Value{{"plans", DefaultPlans(base::Contains(r.query, "include_lifetime=1"))}});
  });
  service.Respond("POST", kDirectSession, [state = state_](const RecordedRequest& r) -> std::optional<Action> {
    std::lock_guard l(state->mu);
    auto body = json::Parse(r.body);
    state->seen.push_back(CreateSeen{r.Header("Idempotency-Key"), body ? *body : Value()});
    CreateAnswer answer = CreateAnswer::kOK;
    if (!state->creates.empty()) {
      answer = state->creates.front();
      state->creates.pop_front();
    }
    const std::string id = "cs_test_" + std::to_string(++state->sessions);
    auto ok = [&](const std::string& url) {
      return reply(200, Value{{"session_id", id}, {"url", url}, {"status", "open"}});
    };
    switch (answer) {
      case CreateAnswer::kOK:
        return ok("https://checkout.stripe.com/c/pay/" + id);
      case CreateAnswer::kInProgress:
        return failure(409, "STRIPE_CHECKOUT_IN_PROGRESS", "checkout already in progress");
      case CreateAnswer::kUnavailable:
        return failure(503, "", "payments unavailable");
      case CreateAnswer::kNotImplemented:
        return failure(501, "", "not implemented");
      case CreateAnswer::kSubscriptionExists:
        return failure(409, "STRIPE_SUBSCRIPTION_EXISTS", "subscription exists");
      case CreateAnswer::kAlreadyFinalized:
        return failure(503, "STRIPE_PAYMENT_ALREADY_FINALIZED", "payment already finalized");
      case CreateAnswer::kHTTPURL:
        return ok("http://checkout.stripe.com/c/pay/" + id);
      case CreateAnswer::kUserInfoURL:
        return ok("https://user:secret@checkout.stripe.com/c/pay/" + id);
      case CreateAnswer::kForeignHostURL:
        return ok("https://pay.example.net/c/pay/" + id);
    }
    return ok("https://checkout.stripe.com/c/pay/" + id);
  });
  service.Respond("POST", kPortalSession, [state = state_](const RecordedRequest&) -> std::optional<Action> {
    std::lock_guard l(state->mu);
    ++state->portalCreates;
    const std::string url = state->portalURL.empty() ? "https://billing.stripe.com/p/session/test_portal"
                                                      : state->portalURL;
    return reply(200, Value{{"url", url}});
  });
}

void CommerceDesk::SetProfile(ProfileScript script) {
  std::lock_guard l(state_->mu);
  state_->profile = std::move(script);
  state_->profileReads = 0;
}

void CommerceDesk::QueueCreate(CreateAnswer answer, int times) {
  std::lock_guard l(state_->mu);
  for (int i = 0; i < times; ++i) state_->creates.push_back(answer);
}

void CommerceDesk::SetPortalURL(std::string url) {
  std::lock_guard l(state_->mu);
  state_->portalURL = std::move(url);
}

void CommerceDesk::ServePlans(json::Value plans) {
  std::lock_guard l(state_->mu);
  state_->plans = std::move(plans);
}

int CommerceDesk::ProfileReads() const {
  std::lock_guard l(state_->mu);
  return state_->profileReads;
}

std::vector<std::string> CommerceDesk::ConfirmationKeys() const {
  std::lock_guard l(state_->mu);
  return state_->confirmationKeys;
}

std::vector<CreateSeen> CommerceDesk::Creates() const {
  std::lock_guard l(state_->mu);
  return state_->seen;
}

int CommerceDesk::PortalCreates() const {
  std::lock_guard l(state_->mu);
  return state_->portalCreates;
}

}  // namespace tavro::standin
