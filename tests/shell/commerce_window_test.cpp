// The plans sheet in the real window against the stand-in service: the plans
// priced in yuan in Chinese and the sheet mirrored in Arabic, a purchase
// handed to the browser (a recording opener) that ends confirmed once the
// service's profile turns paid, and the payment-recovery panel after the
// browser comes back from a cancelled payment. Screenshots under
// <build>/artifacts/commerce-window/.
#include "shell/standin_window.h"

namespace {

using namespace tavro::shell::test;
using tavro::json::Value;

Value option(const char* variant, int64_t amount, const char* currency, const char* interval) {
  return Value{{"checkout_variant", variant},
               {"unit_amount", amount},
               {"currency", currency},
               {"billing_interval", interval},
               {"interval_count", 1}};
}

// A card subscription in euros and a 30-day pass in yuan, and a yearly pass
// offered only in yuan.
Value plans() {
  auto plan = [](const char* id, const char* name, int days, const Value& variants, const Value& options) {
    return Value{{"id", id},
                 {"name", name},
                 {"duration_days", days},
                 {"device_limit", 5},
                 {"is_active", true},
                 {"popular", days >= 365},
                 {"stripe_checkout_variants", variants},
                 {"stripe_checkout_options", options}};
  };
  return Value::array(
      {plan("premium-month", "Premium monthly", 30, Value::array({"card_subscription_monthly", "alipay_30_day"}),
            Value::array({option("card_subscription_monthly", 699, "eur", "month"),
                          option("alipay_30_day", 4900, "cny", "one_time")})),
       plan("premium-year", "Premium yearly", 365, Value::array({"alipay_365_day"}),
            Value::array({option("alipay_365_day", 39900, "cny", "one_time")}))});
}

class CommerceWindow : public StandInWindow {
 protected:
  CommerceWindow() : StandInWindow("commerce-window") {}

  // A signed-in account on the free plan, the plans sheet open with both
  // plans listed.
  void OpenPlans(const std::string& language) {
    StartPeers();
    if (HasFatalFailure()) return;
    commerce_->ServePlans(plans());
    StartClient(language);
    if (HasFatalFailure()) return;
    SignIn();
    if (HasFatalFailure()) return;
    Eval("document.querySelector('.tabView').scrollTo(0, 0); return null;");
    Click(".membershipCard .cardActions .primary");
    ASSERT_TRUE(Until("document.querySelectorAll('[data-sheet=\"plans\"] .planCard').length === 2")) << Page();
  }

  // Picks the monthly plan and pays by card: the client hands the service's
  // checkout address to the browser.
  void PayByCard() {
    Click("[data-plan-id=\"premium-month\"]");
    Click(".payButton[data-variant=\"card_subscription_monthly\"]");
    ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"plans\"] [data-action=\"check\"]')")) << Page();
    ASSERT_TRUE(waitFor([&] { return !Opened().empty(); })) << Page();
    const auto creates = commerce_->Creates();
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_FALSE(creates[0].idempotencyKey.empty());
    EXPECT_EQ(Opened(), (std::vector<std::string>{"https://checkout.stripe.com/c/pay/cs_test_1"}));
  }

  // The browser hands the checkout's return link to the client, as the
  // system starts it for the link.
  void ReturnFromBrowser(const std::string& result) {
    Instance browser(dir_ / "browser", {"zelmar://checkout/return?result=" + result}, false,
                     {"TAVRO_API_BASE_URL=" + svc_->BaseURL(), "XDG_CONFIG_HOME=" + (dir_ / "config").string()});
    EXPECT_EQ(browser.wait(30s), 0) << browser.stderrText();
  }
};

// The plans in the interface's language: yuan prices in Chinese; in Arabic
// the sheet is laid out right to left. Nothing is past the window's edge.
TEST_F(CommerceWindow, ThePlansSheetInChineseShowsYuanPrices) {
  OpenPlans("zh-Hans");
  if (HasFatalFailure()) return;
  EXPECT_NE(Text("[data-plan-id=\"premium-month\"] .planPrice").find("¥49"), std::string::npos)
      << Text("[data-plan-id=\"premium-month\"] .planPrice");
  EXPECT_NE(Text("[data-plan-id=\"premium-year\"] .planPrice").find("¥399"), std::string::npos)
      << Text("[data-plan-id=\"premium-year\"] .planPrice");
  EXPECT_EQ(Text("[data-sheet=\"plans\"] .sheetHeader h2"), "套餐");
  EXPECT_EQ(Overflow(), json::array());
  Shot("plans-zh-Hans");
  // The yearly pass is paid with Alipay, in yuan.
  Click("[data-plan-id=\"premium-year\"]");
  ASSERT_TRUE(Until("document.querySelector('.payButton[data-variant=\"alipay_365_day\"]')")) << Page();
  EXPECT_NE(Text(".payButton[data-variant=\"alipay_365_day\"]").find("¥399"), std::string::npos)
      << Text(".payButton[data-variant=\"alipay_365_day\"]");
  Shot("plans-zh-Hans-yearly");
}

TEST_F(CommerceWindow, ThePlansSheetInArabicIsMirrored) {
  OpenPlans("ar");
  if (HasFatalFailure()) return;
  EXPECT_EQ(Eval("return document.querySelector('.frame').getAttribute('dir');"), "rtl");
  // The close button sits at the left end of the sheet's header, the plan's
  // name at the right end of its card.
  EXPECT_EQ(Eval("const s = document.querySelector('[data-sheet=\"plans\"]').getBoundingClientRect();"
                 "const c = document.querySelector('[data-sheet=\"plans\"] .sheetClose').getBoundingClientRect();"
                 "return c.right < s.left + s.width / 2;"),
            true);
  EXPECT_EQ(Eval("const card = document.querySelector('[data-plan-id=\"premium-month\"]').getBoundingClientRect();"
                 "const name = document.querySelector('[data-plan-id=\"premium-month\"] .planName').getBoundingClientRect();"
                 "return card.right - name.right < name.left - card.left;"),
            true);
  EXPECT_EQ(Overflow(), json::array());
  Shot("plans-ar");
}

// A card purchase: the client asks the service for a checkout, hands its
// address to the browser, and once the browser comes back with success and
// the service's profile shows the payment, the sheet says it is confirmed
// and the account is a paid member.
TEST_F(CommerceWindow, APurchaseThroughTheBrowserEndsConfirmed) {
  OpenPlans("en");
  if (HasFatalFailure()) return;
  PayByCard();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Text("[data-sheet=\"plans\"] .messageLine"), "Checkout opened in your browser");
  const auto create = commerce_->Creates().at(0);
  EXPECT_EQ(create.body.value("plan_id", ""), "premium-month") << tavro::json::Dump(create.body);
  EXPECT_EQ(create.body.value("checkout_variant", ""), "card_subscription_monthly") << tavro::json::Dump(create.body);
  Shot("purchase-checkout-opened");

  // The payment went through: the service's profile shows it from now on.
  commerce_->SetProfile({.paidFromRead = 1});
  ReturnFromBrowser("success");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"plans\"]')?.innerText.includes('Payment confirmed') || "
                    "document.body.innerText.includes('Membership activated')",
                    40s))
      << Page();
  // The paid state came from the service's profile, read after the return.
  EXPECT_GE(commerce_->ProfileReads(), 1);
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"plans\"]')?.innerText.includes('Membership active')")) << Page();
  Shot("purchase-confirmed");
  // What the sheet said while the browser was open is over.
  EXPECT_EQ(Eval("return document.querySelector('[data-sheet=\"plans\"]').innerText.includes('Checkout opened');"),
            false)
      << Page();
  EXPECT_EQ(Call("GetUserProfile")["body"].value("isPremium", false), true);
}

// The browser comes back from a cancelled payment: the sheet offers the
// payment-recovery panel, whose reopen starts a new checkout of the same
// plan and variant in the browser.
TEST_F(CommerceWindow, ACancelledPaymentOffersThePaymentRecoveryPanel) {
  OpenPlans("en");
  if (HasFatalFailure()) return;
  PayByCard();
  if (HasFatalFailure()) return;
  ReturnFromBrowser("cancel");
  ASSERT_TRUE(Until("document.querySelector('[data-sheet=\"plans\"] [data-recovery=\"payment\"] .primary')", 40s))
      << Page();
  EXPECT_EQ(Text("[data-recovery=\"payment\"] p"), "The payment was not completed");
  EXPECT_EQ(Overflow(), json::array());
  Shot("payment-recovery");
  EXPECT_EQ(Call("GetUserProfile")["body"].value("isPremium", true), false);

  Click("[data-recovery=\"payment\"] .primary");
  ASSERT_TRUE(waitFor([&] { return Opened().size() == 2; })) << Page();
  const auto creates = commerce_->Creates();
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1].body.value("plan_id", ""), "premium-month");
  EXPECT_EQ(creates[1].body.value("checkout_variant", ""), "card_subscription_monthly");
  EXPECT_EQ(Opened()[1], "https://checkout.stripe.com/c/pay/cs_test_2");
}

}  // namespace
