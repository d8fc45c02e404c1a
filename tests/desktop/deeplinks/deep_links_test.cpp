// Deep links: the parse table, the queue of ten, and returns whose checkout
// moved on before the page took them.
#include "desktop/deeplinks/deep_links.h"

#include <gtest/gtest.h>

#include "desktop/app_error.h"

namespace tavro::desktop {
namespace {

TEST(DeepLinkParse, Table) {
  // An empty kind means that the text is not one of the app's links. The result is in wire form
  // and is empty for links that are not checkout returns.
  struct Case {
    const char* text;
    const char* kind;
    const char* result;
  };
  // Scheme, host and path are matched without regard to case or a final slash. With
  // result=cancel&result=portal the last value wins, and a missing or odd value reads "unknown".
  // The form with an empty host and three slashes is accepted, the one with a single slash is not.
  const Case cases[] = {
      {"zelmar://checkout/return?result=success", "checkout_return", "success"},
      {"  ZELMAR://Checkout/Return/?result=SUCCESS ", "checkout_return", "success"},
      {"zelmar://checkout/return?utm=x&result=cancel&result=portal", "checkout_return", "portal"},
      {"zelmar://checkout/return", "checkout_return", "unknown"},
      {"zelmar://checkout/return?result=odd", "checkout_return", "unknown"},
      {"zelmar:///checkout/return/?result=cancel", "checkout_return", "cancel"},
      {"zelmar://", "open_home", ""},
      {"zelmar://account/settings?x=1", "open_home", ""},
      {"https://zelmar.app/checkout/return?result=success", "", ""},
      {"zelmar:/checkout/return", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto p = parseDeepLink(c.text);
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_EQ(base::ToWire(p.result), c.result) << c.text;
  }
}

TEST(DeepLinks, OutsideTheSchemeIsRefusedAndNothingIsQueuedOrLogged) {
  std::vector<std::string> log;
  // No checkout callbacks are set, so the refusal has to come from the link text alone.
  DeepLinks links({.log = [&](const std::string& l) { log.push_back(l); }});
  for (const char* text : {"", "https://example.com", "mailto:x@y"}) {
    auto r = links.HandleDeepLink(base::Background(), text);
    ASSERT_FALSE(r) << text;
    const AppError* e = AsAppError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Kind, "validation");
    EXPECT_EQ(e->Message, "unsupported deep link");
  }
  EXPECT_TRUE(links.TakeDeepLinks(base::Background()).empty());
  EXPECT_TRUE(log.empty());
}

TEST(DeepLinks, TheQueueKeepsTheLastTenAndTakingEmptiesIt) {
  base::FakeClock clock;
  std::vector<std::string> log;
  DeepLinks links({.clock = &clock, .log = [&](const std::string& l) { log.push_back(l); }});
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(links.HandleDeepLink(base::Background(), "zelmar://home/" + std::to_string(i)));
    // One second per link makes the time stamp tell the links apart: link i carries second i.
    clock.Advance(std::chrono::seconds(1));
  }
  // A return that no checkout claims keeps no result.
  auto unclaimed = links.HandleDeepLink(base::Background(), "zelmar://checkout/return?result=success");
  ASSERT_TRUE(unclaimed);
  EXPECT_EQ(unclaimed->Kind, "checkout_return");
  EXPECT_EQ(base::ToWire(unclaimed->Result), "");
  // The log line holds the kind and the result as kept, here blank, and not the text of the link.
  EXPECT_EQ(log.back(), "deep_link kind=checkout_return result=");
  // "portal" is kept without a claim, whereas "success" just above was blanked.
  auto portal = links.HandleDeepLink(base::Background(), "zelmar://checkout/return?result=portal");
  EXPECT_EQ(base::ToWire(portal->Result), "portal");

  auto taken = links.TakeDeepLinks(base::Background());
  ASSERT_EQ(taken.size(), 10u);
  // Oldest first: the first three of the thirteen were pushed out.
  EXPECT_EQ(taken.front().At, "2026-01-01T00:00:03Z");
  EXPECT_EQ(base::ToWire(taken.back().Result), "portal");
  // An open_home link encodes as its kind and time; the empty result and the zero attempts have no
  // keys.
  EXPECT_EQ(json::EncodeValue(taken.front()), (json::Value{{"kind", "open_home"}, {"at", "2026-01-01T00:00:03Z"}}));
  EXPECT_TRUE(links.TakeDeepLinks(base::Background()).empty());
}

TEST(DeepLinks, AReturnWhoseCheckoutMovedOnComesBackBlanked) {
  // These variables stand for the checkout's state. The callbacks capture them by reference, so
  // the test can change them between handling a link and taking it.
  uint64_t currentAttempt = 7;
  CheckoutReturn currentResult = CheckoutReturn::kNone;
  uint64_t entitlementAttempt = 0;
  DeepLinksOptions o;
  // A success while an entitlement attempt is set is claimed for that attempt, and any other
  // return goes to the current checkout attempt. The claim fills one of its two fields and leaves
  // the other 0.
  o.claimCheckoutReturn = [&](CheckoutReturn result) {
    currentResult = result;
    if (result == CheckoutReturn::kSuccess && entitlementAttempt) return CheckoutReturnClaim{0, entitlementAttempt};
    return CheckoutReturnClaim{currentAttempt, 0};
  };
  // Both the attempt and the result must still match, so a later return with another result also
  // makes an earlier one outdated.
  o.checkoutReturnCurrent = [&](uint64_t attempt, CheckoutReturn result) {
    return attempt == currentAttempt && result == currentResult;
  };
  o.entitlementCurrent = [&](uint64_t attempt) { return attempt == entitlementAttempt; };
  DeepLinks links(o);

  auto r = links.HandleDeepLink(base::Background(), "zelmar://checkout/return?result=cancel");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CheckoutAttempt, 7u);
  EXPECT_EQ(base::ToWire(r->Result), "cancel");
  // Nothing changed since the claim: attempt 7 and "cancel" are both still current, so the entry
  // keeps them.
  auto kept = links.TakeDeepLinks(base::Background());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].CheckoutAttempt, 7u);
  EXPECT_EQ(base::ToWire(kept[0].Result), "cancel");

  ASSERT_TRUE(links.HandleDeepLink(base::Background(), "zelmar://checkout/return?result=cancel"));
  currentAttempt = 8;  // a new checkout attempt replaced the one the link named
  // The queued entry holds attempt 7 while 8 is current. The check is made on taking, since the
  // link was still valid when it was handled.
  auto blanked = links.TakeDeepLinks(base::Background());
  ASSERT_EQ(blanked.size(), 1u);
  EXPECT_EQ(blanked[0].CheckoutAttempt, 0u);
  EXPECT_EQ(base::ToWire(blanked[0].Result), "");
  // The entry is not dropped: the page still learns that a checkout return came in, without an
  // attempt or result to act on.
  EXPECT_EQ(blanked[0].Kind, "checkout_return");

  // The current checkout attempt is 8 as well, so the two checks below show which of the fields
  // the claim filled.
  entitlementAttempt = 8;
  auto ent = links.HandleDeepLink(base::Background(), "zelmar://checkout/return?result=success");
  EXPECT_EQ(ent->EntitlementAttempt, 8u);
  EXPECT_EQ(ent->CheckoutAttempt, 0u);
  // The stored entitlement attempt 8 no longer equals 9, so the entry is blanked through
  // entitlementCurrent just as the checkout one was.
  entitlementAttempt = 9;
  auto stale = links.TakeDeepLinks(base::Background());
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].EntitlementAttempt, 0u);
  EXPECT_EQ(base::ToWire(stale[0].Result), "");
}

}  // namespace
}  // namespace tavro::desktop
