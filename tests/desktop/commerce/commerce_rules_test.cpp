// The rules of commerce that need no peer: the premium decision, the plan
// options of the direct checkout variants, the addresses that may be opened,
// and the two checkout files.
#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/commerce/checkout_files.h"
#include "desktop/commerce/checkout_url.h"
#include "desktop/commerce/plans.h"
#include "desktop/commerce/profile.h"
#include "ids/ids.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

// Fixed instant passed to the profile and pending-file tests, so no result depends on the
// machine's clock. In the tables a May 2026 expiry is past, while 2026-06-02 is still ahead.
const base::Time kNow = *base::ParseRFC3339("2026-06-01T12:00:00Z");

// A fatal ASSERT can't be used in a function that returns a value, so a decoding failure is
// recorded with EXPECT and an empty record is returned. The test then runs on, but is already
// marked as failed.
apirecords::ProfileResponse profileFrom(const std::string& jsonText) {
  auto r = json::DecodeText<apirecords::ProfileResponse>(jsonText);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : apirecords::ProfileResponse{};
}

// A paid source grants access unless its plan expiry can be read and lies in the past; a missing
// date or "soon" doesn't end it. A promo is stricter: without an expiry it grants nothing.
// Lifetime ignores the plan date altogether, even one from 2020.
TEST(PremiumDecision, Table) {
  struct Case {
    const char* name;
    const char* answer;
    bool premium;
    // Stays "paid" after the plan has run out, so the source alone doesn't tell whether access is
    // in force; IsPremium does. An expired promo, by contrast, leaves it empty.
    const char* source;
    // End of the access now in force, empty for lifetime or when nothing runs. In the last row the
    // plan ended on 2026-05-01 but the promo lasts until 2026-06-03, so the promo's date stands
    // here although the source still reads "paid".
    const char* premiumExpires;
    // The plan's own date, passed on even when past or unreadable, but blanked for lifetime.
    const char* planExpires;
  } cases[] = {
      {"free", R"({"user":{"id":"u"}})", false, "", "", ""},
      {"paid with a future plan expiry",
       R"({"user":{"id":"u","plan_expires_at":"2026-07-01T00:00:00Z"},"premium_access_source":" PAID "})", true,
       "paid", "2026-07-01T00:00:00Z", "2026-07-01T00:00:00Z"},
      {"paid without a plan expiry", R"({"user":{"id":"u"},"premium_access_source":"paid"})", true, "paid", "", ""},
      {"paid with an unreadable expiry",
       R"({"user":{"id":"u","plan_expires_at":"soon"},"premium_access_source":"paid"})", true, "paid", "soon", "soon"},
      {"paid and expired",
       R"({"user":{"id":"u","plan_expires_at":"2026-05-01T00:00:00Z"},"premium_access_source":"paid"})", false,
       "paid", "", "2026-05-01T00:00:00Z"},
      {"lifetime with an expired plan",
       R"({"user":{"id":"u","plan_expires_at":"2020-01-01T00:00:00Z"},"is_lifetime":true})", true, "paid", "", ""},
      {"promo", R"({"user":{"id":"u"},"has_active_promo":true,"promo_expires_at":"2026-06-02T00:00:00Z"})", true,
       "promo", "2026-06-02T00:00:00Z", ""},
      {"promo expired", R"({"user":{"id":"u"},"has_active_promo":true,"promo_expires_at":"2026-05-02T00:00:00Z"})",
       false, "", "", ""},
      {"promo without expiry", R"({"user":{"id":"u"},"has_active_promo":true})", false, "", "", ""},
      {"expired paid falls back to a valid promo",
       R"({"user":{"id":"u","plan_expires_at":"2026-05-01T00:00:00Z"},"premium_access_source":"paid",
           "has_active_promo":true,"promo_expires_at":"2026-06-03T00:00:00Z"})",
       true, "paid", "2026-06-03T00:00:00Z", "2026-05-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserProfileOutput p = userProfileOutput(profileFrom(c.answer), kNow);
    EXPECT_EQ(p.IsPremium, c.premium);
    EXPECT_EQ(p.PremiumAccessSource, c.source);
    EXPECT_EQ(p.PremiumExpiresAt, c.premiumExpires);
    EXPECT_EQ(p.PlanExpiresAt, c.planExpires);
  }
}

TEST(PremiumDecision, NormalisesTheRestOfTheRecord) {
  UserProfileOutput p = userProfileOutput(
      profileFrom(R"({"user":{"id":"u","email":"a@b.c"},"stripe_card_subscription_status":"canceled",
                     "direct_checkout_email_bind_status":" Bound ","premium_paid_provider":"Stripe",
                     "welcome_gift":{"campaign_id":"  spring ","days":7},"has_active_promo":true,
                     "promo_expires_at":"2026-07-01T00:00:00Z"})"),
      kNow);
  EXPECT_TRUE(p.IsGuest);  // no is_guest: a guest's profile
  // The input has no status; "active" is the value filled in.
  EXPECT_EQ(p.Status, "active");
  // A "canceled" subscription comes out as an empty status, not as the word itself.
  EXPECT_EQ(p.StripeCardSubscriptionStatus, "");
  EXPECT_EQ(p.DirectCheckoutEmailBindStatus, "bound");
  EXPECT_EQ(p.PremiumPaidProvider, "stripe");
  // Fatal, because the next check dereferences the gift.
  ASSERT_TRUE(p.WelcomeGift);
  EXPECT_EQ(p.WelcomeGift->CampaignID, "spring");
  // Premium here rests only on the promo running until 2026-07-01, with no paid source, and that
  // counts as a trial.
  EXPECT_EQ(membershipOf(p), "trial");
  // Keys in their order; the empty ones left out.
  EXPECT_EQ(json::EncodeText(userProfileOutput(profileFrom(R"({"user":{"id":"u","is_guest":false}})"), kNow)),
            R"({"id":"u","status":"active","isGuest":false,"emailVerified":false,"hasActivePromo":false,)"
            R"("isPremium":false})");
  // A gift without days is no gift.
  EXPECT_FALSE(userProfileOutput(profileFrom(R"({"user":{"id":"u"},"welcome_gift":{"campaign_id":"x","days":0}})"),
                                 kNow)
                   .WelcomeGift);
}

TEST(ProfileCache, NeverHoldsTheGiftAndReadsBackWhatItWrote) {
  test::TempDir dir;
  ProfileCache cache(dir.File("profile-cache.json"));
  // With no file written yet, Read succeeds and gives an empty profile; a missing cache is not an
  // error.
  auto empty = cache.Read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ID, "");
  UserProfileOutput p = userProfileOutput(
      profileFrom(R"({"user":{"id":"u-1","is_guest":false},"premium_access_source":"paid",
                     "welcome_gift":{"campaign_id":"c","days":3}})"),
      kNow);
  // Write returns an error value, so false means success. The same holds for WriteFileInPlace
  // below.
  ASSERT_FALSE(cache.Write(p));
  auto text = base::ReadFile(cache.path());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("welcomeGift"), std::string::npos);
  auto back = cache.Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, "u-1");
  EXPECT_TRUE(back->IsPremium);
  // Unlike a missing file, one that isn't valid JSON makes Read fail.
  ASSERT_FALSE(base::WriteFileInPlace(cache.path(), "{not json"));
  EXPECT_FALSE(cache.Read());
  // The text is the same one that was read back successfully above, so the byte order mark in
  // front is the sole reason for this failure.
  ASSERT_FALSE(base::WriteFileInPlace(cache.path(), "\xEF\xBB\xBF" + *text));
  EXPECT_FALSE(cache.Read());
}

// Builds an active plan with a single option whose variant is also in the plan's variant list. The
// default currency is lower case so that the tests can see it being upper-cased.
apirecords::ClientPlan planWith(const std::string& billingPeriod, const std::string& variant, const std::string& interval,
                         int64_t count, int64_t amount = 500, const std::string& currency = "eur") {
  apirecords::ClientPlan p;
  p.ID = "p";
  p.IsActive = true;
  p.BillingPeriod = billingPeriod;
  p.StripeCheckoutVariants = {variant};
  p.StripeCheckoutOptions = {apirecords::StripeCheckoutOption{variant, amount, currency, interval, count}};
  return p;
}

// An option survives only if variant, plan period, interval and count agree. Quarterly means 3
// times "month", and annual means 1 times "year": 12 times "month" is refused although it spans
// the same time. The one-time variants need the interval "one_time" and a count above zero.
TEST(PlanOptions, TheEightDirectVariants) {
  struct Case {
    const char* variant;
    const char* period;
    const char* interval;
    int64_t count;
    bool kept;
    // Compared only for kept rows, since the loop moves on before reading it for the others.
    bool recurring;
  } cases[] = {
      {"card_subscription", "month", "month", 1, true, true},
      {"card_subscription", "month", "month", 6, true, true},
      {"card_subscription", "month", "year", 1, false, true},
      {"card_subscription_monthly", "month", "month", 1, true, true},
      {"card_subscription_monthly", "month", "month", 2, false, true},
      {"card_subscription_quarterly", "month", "month", 3, true, true},
      {"card_subscription_quarterly", "month", "month", 1, false, true},
      {"card_subscription_annual", "year", " Year ", 1, true, true},
      {"card_subscription_annual", "year", "month", 12, false, true},
      {"alipay_30_day", "month", "one_time", 1, true, false},
      {"alipay_30_day", "month", "one_time", 0, false, false},
      {"alipay_90_day", "month", "one_time", 3, true, false},
      {"alipay_90_day", "month", "month", 3, false, false},
      {"alipay_365_day", "year", "ONE_TIME", 1, true, false},
      {"card_lifetime", "Lifetime", "one_time", 1, true, false},
      {"card_lifetime", "month", "one_time", 1, false, false},      // only on lifetime plans
      {"card_subscription", "lifetime", "month", 1, false, true},   // not on lifetime plans
      {"crypto_usdt", "month", "one_time", 1, false, false},        // not a direct variant
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " " + c.period + " " + c.interval + " " + std::to_string(c.count));
    SubscriptionPlanOutput out = subscriptionPlanOutput(planWith(c.period, c.variant, c.interval, c.count));
    // Fatal, so that index 0 below is never read from an empty list.
    ASSERT_EQ(out.CheckoutOptions.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(out.CheckoutOptions[0].Variant, c.variant);
    EXPECT_EQ(out.CheckoutOptions[0].Recurring, c.recurring);
    EXPECT_EQ(out.CheckoutOptions[0].Currency, "EUR");
    // The count is passed on unchanged, also for one-time payments: alipay_90_day keeps its 3.
    EXPECT_EQ(out.CheckoutOptions[0].IntervalCount, c.count);
  }
}

TEST(PlanOptions, NormalisationAndLifetimeFields) {
  // The variant list and the option spell the same variant differently, in padding and in case.
  // The option is kept only if both are normalised before they are compared.
  apirecords::ClientPlan p = planWith("month", "  Card_Subscription_Annual ", "year", 1);
  p.BillingPeriod = "year";
  p.StripeCheckoutOptions[0].Variant = "CARD_SUBSCRIPTION_ANNUAL";
  p.Currency = "";
  p.Duration = 365;
  SubscriptionPlanOutput out = subscriptionPlanOutput(p);
  ASSERT_EQ(out.CheckoutOptions.size(), 1u);
  EXPECT_EQ(out.CheckoutVariants, std::vector<std::string>{"card_subscription_annual"});
  EXPECT_EQ(out.CheckoutOptions[0].Variant, "card_subscription_annual");
  EXPECT_EQ(out.Currency, "USD");
  EXPECT_EQ(out.DurationDays, 365);

  // An amount of zero drops the option, and so does a blank currency below. The blank currency of
  // the plan itself, above, is replaced by USD instead.
  EXPECT_TRUE(subscriptionPlanOutput(planWith("month", "card_subscription", "month", 1, 0)).CheckoutOptions.empty());
  EXPECT_TRUE(
      subscriptionPlanOutput(planWith("month", "card_subscription", "month", 1, 100, " ")).CheckoutOptions.empty());

  apirecords::ClientPlan life = planWith("lifetime", "card_lifetime", "one_time", 1);
  life.TermsURL = " https://zelmar.example/terms ";
  life.AnnualEquivalentYears = "12.5";
  SubscriptionPlanOutput l = subscriptionPlanOutput(life);
  EXPECT_TRUE(l.IsLifetime);
  EXPECT_EQ(l.TermsURL, "https://zelmar.example/terms");
  EXPECT_EQ(l.AnnualEquivalentYears, "12.5");
  // Terms that aren't HTTPS, and a number of years that isn't a plain number, are blanked; the
  // plan itself still converts.
  life.TermsURL = "http://zelmar.example/terms";
  life.AnnualEquivalentYears = "about 12";
  l = subscriptionPlanOutput(life);
  EXPECT_EQ(l.TermsURL, "");
  EXPECT_EQ(l.AnnualEquivalentYears, "");
  appconfig::FeatureFlags flags;
  // The flag is off by default, and both conditions must hold: the flag is on and the first
  // argument is "direct", ignoring case and outer spaces.
  EXPECT_FALSE(lifetimeEntryEnabled("direct", flags));
  flags.LifetimePlanEnabled = true;
  EXPECT_TRUE(lifetimeEntryEnabled(" Direct ", flags));
  EXPECT_FALSE(lifetimeEntryEnabled("store", flags));
}

TEST(CheckoutURL, ValidityAndTheAddressOpened) {
  // An entry matches the host itself and its subdomains, but only at a dot: checkout.stripe.com
  // passes, while evilstripe.com and stripe.com.evil.net don't.
  const std::vector<std::string> providers = {"stripe.com"};
  const std::vector<std::string> apiHosts = {"api-a.test", "127.0.0.1"};
  struct Case {
    const char* in;
    // The address expected back: outer spaces are removed and the scheme is lower-cased, while the
    // host's capitals and the fragment stay as given.
    const char* opened;  // nullptr: refused
  } cases[] = {
      {"https://checkout.stripe.com/c/pay/cs_1", "https://checkout.stripe.com/c/pay/cs_1"},
      {"  HTTPS://Checkout.Stripe.com/c/pay/cs_1#frag  ", "https://Checkout.Stripe.com/c/pay/cs_1#frag"},
      {"https://stripe.com/x", "https://stripe.com/x"},
      {"https://api-a.test/pay", "https://api-a.test/pay"},
      {"https://127.0.0.1:8443/pay", "https://127.0.0.1:8443/pay"},
      {"http://checkout.stripe.com/c/pay/cs_1", nullptr},
      {"https://user:pw@checkout.stripe.com/c/pay", nullptr},
      {"https://user@checkout.stripe.com/c/pay", nullptr},
      {"https://checkout.stripe.com/c/pay\ncs", nullptr},
      {"https://checkout.stripe.com/c/pay cs", nullptr},
      {"https://evilstripe.com/c/pay", nullptr},
      {"https://stripe.com.evil.net/c/pay", nullptr},
      {"https://pay.example.net/c", nullptr},
      {"https:///nohost", nullptr},
      {"javascript:alert(1)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = allowedCheckoutURL(c.in, providers, apiHosts);
    if (!c.opened) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.opened);
  }
  // The HTTPS rule alone (the portal's and the plan terms' rule).
  EXPECT_TRUE(validCheckoutURL("https://pay.example.net/c"));
  // This rule knows no host list, so pay.example.net passes above, but a user name and password in
  // the address are still refused.
  EXPECT_FALSE(validCheckoutURL("https://a:b@pay.example.net/c"));
}

TEST(CheckoutFiles, PendingFileAndReturnScope) {
  test::TempDir dir;
  CheckoutFiles files(dir.path(), nullptr);
  const std::string key = ids::NewUUID();
  // SavePending returns an error value, so true means refused: first for a key that isn't a UUID,
  // then for an unset time.
  EXPECT_TRUE(files.SavePending("not-a-uuid", kNow));
  EXPECT_TRUE(files.SavePending(key, base::Time()));
  ASSERT_FALSE(files.SavePending(key, kNow));
  auto loaded = files.LoadPending();
  // Two layers: the outer one says the read worked, the inner one that a pending checkout exists.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->IdempotencyKey, key);
  EXPECT_EQ((*loaded)->StartedAt, kNow);
  EXPECT_TRUE((*loaded)->SuccessReturned);
  // Here true means the file is gone, the reverse of SavePending's result.
  EXPECT_TRUE(files.RemovePending());
  EXPECT_TRUE(files.RemovePending());  // a missing file is gone too
  // After removal the load still succeeds, with nothing inside.
  auto none = files.LoadPending();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The zero time is written out and read back as unset.
  CheckoutReturnScope scope;
  scope.LastCheckoutAt = kNow;
  // One hour after the checkout its time is still kept, so the file is written although the other
  // time is unset.
  files.SaveReturnScope(scope, kNow.Add(std::chrono::hours(1)));
  auto text = base::ReadFile(files.returnScopePath());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("ambiguous_until":"0001-01-01T00:00:00Z")"), std::string::npos) << *text;
  EXPECT_EQ(files.LoadReturnScope(), scope);
  // A last checkout 24 hours old is written as zero; both zero: no file.
  files.SaveReturnScope(scope, kNow.Add(std::chrono::hours(24)));
  // The file from the save an hour after the checkout existed until now, so saving an empty scope
  // also deletes what was there.
  EXPECT_FALSE(base::FileExists(files.returnScopePath()));
  // LoadReturnScope has no way to report an error: unreadable content simply yields an empty
  // scope, where the profile cache would fail.
  ASSERT_FALSE(base::WriteFileInPlace(files.returnScopePath(), "garbage"));
  EXPECT_EQ(files.LoadReturnScope(), CheckoutReturnScope{});
  const std::string scopeText = json::EncodeText(CheckoutReturnScope{kNow, kNow});
  ASSERT_FALSE(base::WriteFileInPlace(files.returnScopePath(), "\xEF\xBB\xBF" + scopeText));
  EXPECT_EQ(files.LoadReturnScope(), CheckoutReturnScope{});
  // The same text without the mark loads fully, which shows that the mark alone caused the empty
  // result above.
  ASSERT_FALSE(base::WriteFileInPlace(files.returnScopePath(), scopeText));
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(files.LoadReturnScope(), (CheckoutReturnScope{kNow, kNow}));
}

}  // namespace
}  // namespace tavro::desktop
