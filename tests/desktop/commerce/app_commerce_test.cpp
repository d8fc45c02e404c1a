// The commerce methods of a whole App against the stand-in service's
// commerce desk: the idempotency keys the service sees, create failures,
// the addresses handed to the browser, a restart in the middle of a
// confirmation, the portal, and the page's calls through the bridge.
#include <gtest/gtest.h>

#include "app_backend.h"
#include "desktop/app_fixture.h"
#include "base/files.h"
#include "commerce_desk.h"
#include "desktop/app_error.h"
#include "desktop/commerce/commerce.h"

namespace tavro::desktop {
namespace {

using standin::CommerceDesk;
using standin::CreateAnswer;

// app_, service_ and opened_ are inherited from AppFixture; this class adds the scripted commerce
// desk and a sign-in that can be repeated. SetUp has already signed the client in when a test body
// begins.
class AppCommerce : public testing_support::AppFixture {
 protected:
  void SetUp() override {
    standin::Options o;
    o.feature_flags = {{"stripe_direct_app_checkout_enabled", true},
                       {"stripe_customer_portal_enabled", true},
                       {"stripe_checkout_confirmation_enabled", true},
                       {"lifetime_plan_enabled", true}};
    auto s = standin::Service::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    service_ = std::move(*s);
    // The desk is built on the running service, and start() signs the client in afterwards, so
    // service, desk, daemon and client come up in this order.
    desk_ = std::make_unique<CommerceDesk>(*service_);
    startDaemon({});
    start();
  }
  void TearDown() override {
    // The App is destroyed before the base teardown runs, so no client is left using the fixture
    // while it is taken down.
    app_.reset();
    AppFixture::TearDown();
  }

  // A (re)start of the client over the same data folder, signed in.
  void start() {
    // The old App must be gone before build() makes the next one, so that two clients never work
    // on one data folder. What the new App knows of a checkout it can then have only from disk or
    // from the service.
    app_.reset();
    build();
    (void)app_->RestoreSession(ctx_);  // also restores a pending checkout
    // This is the step that must succeed. The result of RestoreSession is dropped because the
    // first start finds no earlier run to restore, while a restart does.
    auto s = app_->EnsureSession(ctx_);
    ASSERT_TRUE(s) << s.error().Text();
    // A flag that did not arrive stops the setup here, where the cause is plain, instead of
    // showing up later as a checkout that fails.
    ASSERT_TRUE(app_->RefreshAppConfig(ctx_).Flags.StripeDirectAppCheckoutEnabled);
  }

  // Reads the newest create from the service's side, so it proves what was sent and not what the
  // App says it sent. It is empty while no create has arrived, which the tests rule out before
  // they compare keys.
  std::string lastCreateKey() {
    auto seen = desk_->Creates();
    return seen.empty() ? "" : seen.back().idempotencyKey;
  }

  base::Context ctx_;
  std::unique_ptr<CommerceDesk> desk_;
};

// A key must survive as long as the first create may still lead to a payment: an open session, a
// checkout in progress, or a 503 that says nothing more. A final answer or another variant must
// bring a new key. Each row plays one first answer, then starts premium-month a second time.
TEST_F(AppCommerce, IdempotencyKeyReuseAsTheServiceSeesIt) {
  struct Case {
    const char* name;
    CreateAnswer first;
    const char* secondVariant;
    bool sameKey;
  } cases[] = {
      {"pending and unreturned, same plan and variant", CreateAnswer::kOK, "card_subscription", true},
      {"pending, another variant", CreateAnswer::kOK, "alipay_30_day", false},
      {"409 checkout in progress", CreateAnswer::kInProgress, "card_subscription", true},
      {"503 without a code", CreateAnswer::kUnavailable, "card_subscription", true},
      {"503 payment already finalized", CreateAnswer::kAlreadyFinalized, "card_subscription", false},
      {"501", CreateAnswer::kNotImplemented, "card_subscription", false},
      {"subscription exists", CreateAnswer::kSubscriptionExists, "card_subscription", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the checkout left by the previous row. Without it the first create of this row could
    // reuse that row's key. The call returns an error object, so false means that it worked.
    ASSERT_FALSE(app_->DismissCheckout(ctx_));
    // Only the first create is scripted. The second one finds nothing queued and gets the desk's
    // normal answer, which is why it must succeed in each row.
    desk_->QueueCreate(c.first);
    // The blanks and capitals are deliberate: the variant must be normalized before it is stored
    // and compared. Otherwise the second start with "card_subscription" would look like another
    // variant and get a new key.
    auto first = app_->StartDirectCheckout(ctx_, "premium-month", " Card_Subscription ");
    EXPECT_EQ(static_cast<bool>(first), c.first == CreateAnswer::kOK);
    const std::string k1 = lastCreateKey();
    ASSERT_FALSE(k1.empty());
    if (first) {
      EXPECT_EQ(first->IdempotencyKey, k1);
      EXPECT_EQ(first->Variant, "card_subscription");
    }
    auto second = app_->StartDirectCheckout(ctx_, "premium-month", c.secondVariant);
    ASSERT_TRUE(second) << second.error().Text();
    // In the first row both creates are for card_subscription, so the second must carry k1 again;
    // in the second row alipay_30_day follows card_subscription and the keys must differ.
    EXPECT_EQ(lastCreateKey() == k1, c.sameKey) << k1 << " then " << lastCreateKey();
    EXPECT_EQ(second->IdempotencyKey, lastCreateKey());
  }
  // Every create carried the plan and the variant in its body.
  for (const auto& seen : desk_->Creates()) {
    // The empty default turns a missing field into a failed comparison.
    EXPECT_EQ(seen.body.value("plan_id", ""), "premium-month");
    EXPECT_FALSE(seen.body.value("checkout_variant", "").empty());
  }
}

// Follows one account from refused to admitted. The profile script is never changed here, so it is
// the subscription-exists answer to a create that makes the portal available.
TEST_F(AppCommerce, CreateFailuresAndTheSubscriptionThatExists) {
  // The portal is refused to an account without a card subscription ...
  auto refused = app_->OpenCustomerPortal(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasAppErrorKind(refused.error(), "forbidden")) << refused.error().Text();
  // ... until a checkout failed because one exists.
  desk_->QueueCreate(CreateAnswer::kSubscriptionExists);
  auto failed = app_->StartDirectCheckout(ctx_, "premium-month", "card_subscription_monthly");
  ASSERT_FALSE(failed);
  auto status = app_->GetCheckoutStatus(ctx_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "failed");
  EXPECT_FALSE(status->LastError.empty());
  // Entries from earlier steps are dropped, so the count below covers the portal call alone.
  opened_.clear();
  auto portal = app_->OpenCustomerPortal(ctx_);
  ASSERT_TRUE(portal) << portal.error().Text();
  EXPECT_EQ(portal->URL, "https://billing.stripe.com/p/session/test_portal");
  ASSERT_EQ(opened_.size(), 1u);
  // Each entry in opened_ is a whole argument list, the program followed by its arguments.
  // Comparing all of it also proves that nothing else was passed along with the address.
  EXPECT_EQ(opened_[0], (std::vector<std::string>{"/usr/bin/xdg-open", portal->URL}));
  // A portal address that is not https is never opened.
  desk_->SetPortalURL("http://billing.stripe.com/p/session/x");
  opened_.clear();
  auto plain = app_->OpenCustomerPortal(ctx_);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Text().find("customer portal missing HTTPS URL"), std::string::npos);
  EXPECT_TRUE(opened_.empty());

  // Unknown variants and empty plans are refused before the service.
  const size_t creates = desk_->Creates().size();
  // One pair has an empty plan with a good variant, the other a good plan with an unknown variant,
  // so each check is tried by itself. Both give the same message.
  for (auto [plan, variant] : {std::pair{"", "card_subscription"}, std::pair{"premium-month", "crypto"}}) {
    auto r = app_->StartDirectCheckout(ctx_, plan, variant);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("plan and payment method are required"), std::string::npos);
  }
  EXPECT_EQ(desk_->Creates().size(), creates);
}

// Each row makes the service answer with a different kind of address. Plain http and an address
// with user info share one error, a foreign host has its own, and the good address comes last,
// which also shows that a failed checkout does not block the next start.
TEST_F(AppCommerce, TheBrowserGetsOnlyTheValidatedAddress) {
  struct Case {
    CreateAnswer answer;
    const char* error;  // nullptr: opened
  } cases[] = {
      {CreateAnswer::kHTTPURL, "checkout session missing HTTPS URL"},
      {CreateAnswer::kUserInfoURL, "checkout session missing HTTPS URL"},
      {CreateAnswer::kForeignHostURL, "checkout session URL is not on the payment provider's site"},
      {CreateAnswer::kOK, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "opened");
    opened_.clear();
    desk_->QueueCreate(c.answer);
    auto r = app_->StartDirectCheckout(ctx_, "premium-year", "card_subscription_annual");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      // The error alone is not enough: the address must not have reached the browser before it was
      // rejected.
      EXPECT_TRUE(opened_.empty());
      auto status = app_->GetCheckoutStatus(ctx_);
      EXPECT_EQ(status->State, "failed");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->BrowserOpenFailed);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], (std::vector<std::string>{"/usr/bin/xdg-open", r->URL}));
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    // The rest of the session id is left open.
    EXPECT_EQ(r->URL.rfind("https://checkout.stripe.com/c/pay/cs_test_", 0), 0u) << r->URL;
  }
}

TEST_F(AppCommerce, ARestartDuringTheConfirmationResumesAndConfirms) {
  auto started = app_->StartDirectCheckout(ctx_, "premium-month", "card_subscription_monthly");
  ASSERT_TRUE(started) << started.error().Text();
  // The browser's return only starts the polling; the link proves nothing.
  CheckoutReturnNote note = AppTestPeer::commerce(*app_).noteCheckoutReturn(CheckoutReturn::kSuccess, AppTestPeer::session(*app_).State());
  EXPECT_NE(note.checkoutAttempt, 0u);
  ASSERT_TRUE(base::FileExists(dataDir() + "/checkout-pending.json"));
  start();  // the client restarts before the payment is confirmed
  auto status = app_->GetCheckoutStatus(ctx_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "processing");
  // Restored tells a checkout read back from disk from one that was started in this run.
  EXPECT_TRUE(status->Restored);
  standin::ProfileScript paid;
  // The first read under this script already shows the payment, so the await has what it needs at
  // its first look.
  paid.paidFromRead = 1;
  desk_->SetProfile(paid);
  auto out = app_->AwaitCheckoutConfirmation(ctx_);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->State, "confirmed");
  ASSERT_TRUE(out->Profile);
  EXPECT_TRUE(out->Profile->IsPremium);
  // The one key seen must be that of the create made before the restart. This proves that the key
  // was saved and read back, and that one confirmation read was enough.
  EXPECT_EQ(desk_->ConfirmationKeys(), std::vector<std::string>{started->IdempotencyKey});
  // The file has to go once the payment is confirmed, or the next start would resume a finished
  // checkout.
  EXPECT_FALSE(base::FileExists(dataDir() + "/checkout-pending.json"));
  // Published: the cache holds the paid profile of this account.
  auto cached = app_->GetCachedUserProfile(ctx_);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->IsPremium);
  EXPECT_EQ(cached->ID, app_->GetSessionState(ctx_).Session.UserID);
}

TEST_F(AppCommerce, AProfileReadSetsTheMembershipAnalyticsEventsCarry) {
  // The App from SetUp is replaced because the reporting options can only be given to build().
  // Reporting is then initialized before the session is restored.
  app_.reset();
  AppOptions o;
  o.reportingFlushLoop = false;
  build(std::move(o));
  ASSERT_FALSE(app_->InitializeReporting());
  (void)app_->RestoreSession(ctx_);
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  // Reads the file anew on each call. Every way to fail has its own word, so a failed comparison
  // tells whether the file was missing, was not JSON, or had no Member.
  auto memberOnDisk = [&]() -> std::string {
    auto text = base::ReadFile(dataDir() + "/reporting/reporting.json");
    if (!text) return "unreadable";
    auto v = json::Parse(*text);
    if (!v) return "undecodable";
    return (*v)["config"].value("Member", "none");
  };
  ASSERT_TRUE(app_->GetUserProfile(ctx_));
  EXPECT_EQ(memberOnDisk(), "free");
  // The account turns paid between two reads of the same session, so the stored value must follow
  // the latest profile and not stay at the first one.
  desk_->SetProfile(standin::ProfileScript{.paidFromRead = 1});
  ASSERT_TRUE(app_->GetUserProfile(ctx_));
  EXPECT_EQ(memberOnDisk(), "vip");
}

TEST_F(AppCommerce, ThePageCallsAnswerThroughTheBridge) {
  shell::AppBackend backend(*app_);
  // Arguments travel as a JSON array by position, just as the page sends them; a method without
  // arguments gets an empty array.
  auto call = [&](const char* method, json::Value args = json::Value::array()) {
    return backend.Call(ctx_, method, args);
  };
  auto plans = call("GetSubscriptionPlans");
  ASSERT_TRUE(plans) << plans.error().Text();
  std::vector<std::string> ids;
  for (const auto& p : *plans) ids.push_back(p.value("id", ""));
  // The order is part of the check, and the lookups by index below rely on it: 0 is the monthly
  // plan, 3 the lifetime plan.
  EXPECT_EQ(ids, (std::vector<std::string>{"premium-month", "premium-quarter", "premium-year", "premium-lifetime"}));
  const json::Value& month = (*plans)[0];
  std::vector<std::string> variants;
  for (const auto& o : month["checkoutOptions"]) variants.push_back(o.value("variant", ""));
  EXPECT_EQ(variants, (std::vector<std::string>{"card_subscription_monthly", "card_subscription", "alipay_30_day"}));
  // An option can have a currency of its own: the Alipay option at index 2 is in CNY while its
  // plan is in EUR.
  EXPECT_EQ(month["checkoutOptions"][2].value("currency", ""), "CNY");
  EXPECT_EQ(month.value("currency", ""), "EUR");
  EXPECT_EQ((*plans)[3].value("termsUrl", ""), "https://zelmar.example/terms/lifetime");
  EXPECT_TRUE(call("RetrySubscriptionPlans"));

  auto profile = call("GetUserProfile");
  ASSERT_TRUE(profile) << profile.error().Text();
  EXPECT_EQ(profile->value("id", ""), app_->GetSessionState(ctx_).Session.UserID);
  // The default is the opposite of the expected value, so a missing field fails instead of passing
  // as false.
  EXPECT_EQ(profile->value("isPremium", true), false);
  auto cached = call("GetCachedUserProfile");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->value("id", ""), profile->value("id", ""));
  EXPECT_TRUE(call("RefreshEntitlements"));

  auto status = call("GetCheckoutStatus");
  ASSERT_TRUE(status);
  // Comparing the whole text also proves that an idle status leaves out its empty fields.
  EXPECT_EQ(json::Dump(*status), R"({"state":"idle","attempts":0})");
  auto out = call("StartDirectCheckout", json::Value::array({"premium-quarter", "card_subscription_quarterly"}));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->value("planId", ""), "premium-quarter");
  // Attempt 0 stands for no checkout, yet dismissing it is no error. The confirmation and
  // entitlement calls below refuse the same number as stale.
  EXPECT_TRUE(call("DismissCheckoutAttempt", json::Value::array({0})));
  EXPECT_TRUE(call("DismissCheckout"));

  // Folds a result into one string, such as "validation:campaign id is required", so that kind and
  // message are compared together. An error that is not an AppError gives its plain text and so
  // cannot match by accident.
  auto kindOf = [](const base::Result<json::Value>& r) {
    if (r) return std::string("ok");
    const AppError* e = AsAppError(r.error());
    return e ? e->Kind + ":" + e->Message : r.error().Text();
  };
  EXPECT_EQ(kindOf(call("AwaitCheckoutAttemptConfirmation", json::Value::array({0}))),
            "stale_response:response belongs to a previous session");
  EXPECT_EQ(kindOf(call("CheckCheckoutEntitlements", json::Value::array({0}))),
            "stale_response:response belongs to a previous session");
  // Two blanks count as no id, so the value is trimmed before it is checked.
  EXPECT_EQ(kindOf(call("AckWelcomeGift", json::Value::array({"  "}))), "validation:campaign id is required");
  EXPECT_EQ(kindOf(call("AckWelcomeGift", json::Value::array({"spring"}))), "ok");
  EXPECT_EQ(kindOf(call("StartCryptoCheckout", json::Value::array({"premium-month", "usdt"}))),
            "not_implemented:not available");
  EXPECT_EQ(kindOf(call("RefreshCryptoCheckout")), "not_implemented:not available");
  EXPECT_EQ(kindOf(call("DismissCryptoCheckout")), "not_implemented:not available");
  EXPECT_EQ(kindOf(call("OpenCustomerPortal")),
            "forbidden:no active Card subscription is available for management");
}

}  // namespace
}  // namespace tavro::desktop
