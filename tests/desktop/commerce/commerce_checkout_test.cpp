// The checkout's confirmation, restart and entitlement check on the fake
// clock, with the service and the session as scripted hooks.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/client.h"
#include "apirecords/errors.h"
#include "base/files.h"
#include "desktop/app_error.h"
#include "desktop/commerce/commerce.h"
#include "networkstatus/network_status.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

using std::chrono::seconds;

// The fake clock, knowing when its latest sleeper wants to wake, so that a
// driver moves it exactly once per wait, to that wait's end.
class DrivenClock : public base::Clock {
 public:
  base::SysTime Now() const override { return fake.Now(); }
  base::SteadyTime Steady() const override { return fake.Steady(); }
  // Notes the wake time and counts the wait before handing it to the fake clock. The lock is
  // released first because fake.Sleep blocks, and step() needs mu to find out how far to move the
  // time.
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    {
      std::lock_guard l(mu);
      wake = fake.Steady() + d;
      entered++;
    }
    return fake.Sleep(ctx, d);
  }
  uint64_t AddTimer(base::SteadyTime at, std::function<void()> fn) override { return fake.AddTimer(at, std::move(fn)); }
  bool StopTimer(uint64_t id) override { return fake.StopTimer(id); }
  void Advance(base::Duration d) { fake.Advance(d); }
  bool AwaitSleepers(int n, base::Duration limit = std::chrono::seconds(5)) const {
    return fake.AwaitSleepers(n, limit);
  }

  // Moves the clock to the end of a wait that began since the last call.
  bool step(int64_t& handled) {
    base::SteadyTime to;
    {
      std::lock_guard l(mu);
      // Each wait raises entered by one, so equal counts mean that there is nothing new to end.
      // Without this check one wait could move the clock twice, and the read times would no longer
      // match the schedule.
      if (entered == handled) return false;
      to = wake;
    }
    // The count goes up before the sleeper is registered with the fake clock, so the sleeper may
    // not be there yet. Moving the time too early would put its end further away than planned. On
    // false, handled stays as it was and the driver simply tries again.
    if (!fake.AwaitSleepers(1, std::chrono::milliseconds(20))) return false;
    {
      std::lock_guard l(mu);
      // Count and wake time are read again under one lock, since another wait may have begun while
      // this thread was waiting. The pair must belong together.
      handled = entered;
      to = wake;
    }
    // A wait of zero, or one whose end has already passed, needs no move. For a sleeper that wants
    // 2s at time 1s, wake is 3s and the clock moves by 2s.
    if (to > fake.Steady()) fake.Advance(to - fake.Steady());
    return true;
  }

  base::FakeClock fake;
  std::mutex mu;
  // Only the newest wake time is kept, so step() is meant for one sleeper at a time.
  base::SteadyTime wake{};
  int64_t entered = 0;
};

// The account, the service and the client around one Commerce.
class Harness {
 public:
  Harness() { build(); }

  // Makes a fresh Commerce over the same folder, clock and scripted account. Calling it again acts
  // as a restart: the old component is destroyed first, and the new one can learn of a checkout
  // only from the files.
  void build() {
    c_.reset();
    CommerceOptions o;
    o.clock = &clock;
    o.dataDir = dir.path();
    o.currentSession = [this] {
      std::lock_guard l(mu);
      return session;
    };
    o.sessionState = [this] {
      std::lock_guard l(mu);
      auth::SessionState s;
      s.session = session;
      s.generation = generation;
      return s;
    };
    o.generation = [this] {
      std::lock_guard l(mu);
      return generation;
    };
    // The function runs with genLock held, and signOut() takes the same lock, so the generation
    // cannot change between the comparison and the end of fn. The inner lock on mu ends before fn
    // runs, because hooks such as setMembership lock mu themselves and a std::mutex cannot be
    // taken twice by one thread.
    o.applyForGeneration = [this](uint64_t g, const std::function<void()>& fn) {
      std::lock_guard l(genLock);
      {
        std::lock_guard s(mu);
        if (g != generation) return false;
      }
      fn();
      return true;
    };
    // A wrapper that repairs the session and runs the call again when told.
    o.authed = [this](const base::Context& ctx, auth::EndpointClass,
                      const std::function<base::Error(const base::Context&)>& call) {
      base::Error err = call(ctx);
      // The second run happens even though the first one succeeded. That is the hard case: the
      // service has then already seen one create, and the repeat must not look like a new one.
      if (rerunWrites.load()) err = call(ctx);
      return err;
    };
    o.fetchProfile = [this](const base::Context& ctx) { return profileRead(ctx, ""); };
    o.fetchProfileForCheckout = [this](const base::Context& ctx,
                                       const std::string& key) -> base::Result<api::CheckoutProfile> {
      auto p = profileRead(ctx, key);
      if (!p) return base::Fail(p.error());
      // paidNow() looks at the counter after the read has raised it, so the flag turns true with
      // the very read whose profile shows the payment.
      return api::CheckoutProfile{*p, paidNow()};
    };
    o.createDirectSession = [this](const base::Context&, const std::string& key, const std::string& plan,
                                   const std::string& variant) -> base::Result<apirecords::StripeCreateSessionResponse> {
      // Runs before mu is taken, because a test uses it to sign out, and signOut() locks mu.
      if (onCreate) onCreate();
      std::lock_guard l(mu);
      // Keys are stored per call and not per checkout, so a repeated call shows up as a second
      // entry. The session id follows the count: the first call gives cs_1, the second cs_2.
      keys.push_back(key);
      (void)plan;
      (void)variant;
      return apirecords::StripeCreateSessionResponse{"cs_" + std::to_string(keys.size()),
                                              "https://checkout.stripe.com/c/pay/cs", "open"};
    };
    o.createPortalSession = [this](const base::Context&) -> base::Result<apirecords::StripePortalSessionResponse> {
      std::lock_guard l(mu);
      return apirecords::StripePortalSessionResponse{portalURL};
    };
    o.fetchTrafficState = [](const base::Context&) { return base::Result<apirecords::TrafficState>(apirecords::TrafficState{}); };
    o.fetchGroupedServers = [](const base::Context&) {
      return base::Result<apirecords::GroupedServersResponse>(apirecords::GroupedServersResponse{});
    };
    // Only counted; the tests ask whether a server snapshot was stored, not what was in it.
    o.storeServerSnapshot = [this](const apirecords::GroupedServersResponse&) { snapshotsStored++; };
    o.setMembership = [this](const std::string& m) {
      std::lock_guard l(mu);
      memberships.push_back(m);
    };
    o.flags = [this] {
      appconfig::FeatureFlags f;
      f.StripeDirectAppCheckoutEnabled = true;
      f.StripeCheckoutConfirmationEnabled = true;
      f.StripeCustomerPortalEnabled = true;
      return f;
    };
    o.openURL = [this](const std::string& url) {
      std::lock_guard l(mu);
      // A failed open adds nothing to opened, so that list holds only addresses the browser would
      // have received.
      if (noBrowser) return base::Error::New("exec: \"/usr/bin/xdg-open\": no such file or directory");
      opened.push_back(url);
      return base::Error();
    };
    o.paywallEvent = [this](const std::string& event, const PaywallEventFields& f) {
      std::lock_guard l(mu);
      // Event and result are joined by a colon that stays when the result is empty. This is why
      // tests look for "purchase_started:" with nothing after it.
      events.push_back(event + ":" + f.result);
    };
    c_ = std::make_unique<Commerce>(std::move(o));
  }

  Commerce& c() { return *c_; }

  // The profile the service answers: paid from the paidFrom-th read on.
  base::Result<apirecords::ProfileResponse> profileRead(const base::Context& ctx, const std::string& key) {
    std::function<void()> hook;
    apirecords::ProfileResponse r;
    {
      std::lock_guard l(mu);
      reads++;
      readTimes.push_back(clock.Steady() - t0);
      if (!key.empty()) confirmationKeys.push_back(key);
      // The hook is copied under the lock and called later without it. A test can therefore
      // replace or clear onRead while a read is still inside the old hook.
      hook = onRead;
      r.User.ID = profileUser;
      r.User.IsGuest = false;
      if (paidFrom > 0 && reads >= paidFrom) {
        r.PremiumAccessSource = "paid";
        r.PremiumPaidProvider = "stripe";
        r.User.PlanExpiresAt = paidUntil;
      } else if (!baselineUntil.empty()) {
        r.PremiumAccessSource = "paid";
        r.User.PlanExpiresAt = baselineUntil;
      }
    }
    if (shape) shape(r);
    // Shape and hook run without mu, since a hook may call signOut(), which locks it.
    if (hook) hook();
    // The failure comes after the counting, so an offline read still uses up a number and leaves
    // its time in readTimes.
    if (offline.load()) return base::Fail(networkstatus::FailureError(networkstatus::NewFailure(networkstatus::Code::kNoInternet)));
    // Checked last, so that a sign-out made by the hook counts against this very read: the answer
    // is already built, but the generation expected by the context no longer matches the current
    // one.
    if (base::Error e = api::checkExpectedGeneration(ctx, currentGen())) return base::Fail(e);
    return r;
  }
  bool paidNow() {
    std::lock_guard l(mu);
    return paidFrom > 0 && reads >= paidFrom;
  }
  uint64_t currentGen() {
    std::lock_guard l(mu);
    return generation;
  }
  // Takes genLock before mu, the same order as applyForGeneration; the opposite order could
  // deadlock with it. Both locks are freed before the component is called, because it may come
  // back through hooks that need them.
  void signOut() {
    {
      std::lock_guard g(genLock);
      std::lock_guard l(mu);
      generation++;
      session = auth::Session{};
    }
    c().clearCheckoutForAccountChange();
  }
  std::vector<std::string> eventsSeen() {
    std::lock_guard l(mu);
    return events;
  }
  // A paid profile was published ("vip" membership).
  bool publishedPaid() {
    // Looks at the whole history, so a "vip" that was later overwritten is still found.
    std::lock_guard l(mu);
    return std::find(memberships.begin(), memberships.end(), "vip") != memberships.end();
  }
  int eventCount(const std::string& e) {
    int n = 0;
    for (const auto& x : eventsSeen()) n += x == e;
    return n;
  }

  // Runs fn on a thread and moves the fake clock to each wait's end.
  template <class F>
  void driven(F fn) {
    // Set by the worker and polled by the driver, hence atomic. It turns true only after fn has
    // returned, so the loop does not stop moving the clock while fn still has waits ahead.
    std::atomic<bool> done{false};
    // The count is read before the call starts, so a wait it begins at once
    // is not taken as already handled.
    int64_t handled = 0;
    {
      std::lock_guard l(clock.mu);
      handled = clock.entered;
    }
    // The call blocks on the fake clock and would never come back on this thread, because this
    // thread is the one that moves the time.
    std::thread t([&] {
      fn();
      done = true;
    });
    while (!done) {
      // When there is no wait to end, the driver naps for 200 microseconds of real time. This
      // costs the fake clock nothing and leaves the measured read times exact.
      if (!clock.step(handled)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    t.join();
  }

  // A pending checkout started through the component.
  StripeCheckoutOutput start(const std::string& variant = "card_subscription") {
    auto out = c().StartDirectCheckout(base::Background(), "premium-month", variant);
    EXPECT_TRUE(out) << (out ? "" : out.error().Text());
    // On failure the test is marked failed but goes on with an empty output, since EXPECT does not
    // stop it.
    return out ? *out : StripeCheckoutOutput{};
  }

  test::TempDir dir;
  DrivenClock clock;
  const base::SteadyTime start0 = clock.Steady();
  // The zero point for readTimes. A test moves it to the present before the call it wants to
  // measure.
  base::SteadyTime t0 = start0;
  std::mutex genLock;
  std::mutex mu;
  uint64_t generation = 1;
  auth::Session session{true, false, "u-1"};
  std::string profileUser = "u-1";
  int reads = 0;
  // Zero means that no read ever shows the purchase.
  int paidFrom = 0;
  std::string paidUntil = "2027-01-01T00:00:00Z";
  std::string baselineUntil;
  std::string portalURL = "https://billing.stripe.com/p/session/1";
  std::vector<base::Duration> readTimes;
  std::vector<std::string> confirmationKeys;
  std::vector<std::string> keys;
  std::vector<std::string> memberships;
  std::vector<std::string> opened;
  std::vector<std::string> events;
  std::function<void()> onRead;
  std::atomic<int> snapshotsStored{0};
  // Atomic because the hooks read it without holding mu, on the thread that the test is driving.
  std::atomic<bool> offline{false};
  std::atomic<bool> rerunWrites{false};
  bool noBrowser = false;  // under mu
  std::function<void()> onCreate;  // set before the start runs
  std::function<void(apirecords::ProfileResponse&)> shape;  // set before any read runs

 private:
  // Declared last so that it is destroyed first. Its hooks hold a pointer to this harness and use
  // the locks, the clock and the lists above, which must outlive it.
  std::unique_ptr<Commerce> c_;
};

// Cuts to whole seconds, so 1500ms would become 1. The schedule consists of whole seconds, which
// keeps the comparison exact.
std::vector<int64_t> secondsOf(const std::vector<base::Duration>& ds) {
  std::vector<int64_t> out;
  for (auto d : ds) out.push_back(std::chrono::duration_cast<seconds>(d).count());
  return out;
}

// A success link without a payment must not confirm anything. The await polls to the end of its
// schedule, leaves the checkout processing and reports the timeout once.
TEST(CheckoutAwait, SuccessReturnThatStaysUnpaidPollsOnTheScheduleAndTimesOut) {
  Harness h;
  h.start();
  EXPECT_EQ(h.eventCount("purchase_started:"), 1);
  EXPECT_EQ(h.eventCount("direct_checkout_opened:"), 1);
  CheckoutReturnNote note = h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, auth::SessionState{});
  ASSERT_NE(note.checkoutAttempt, 0u);
  EXPECT_TRUE(base::FileExists(h.dir.File("checkout-pending.json")));
  {
    std::lock_guard l(h.mu);
    // The start may have read the profile too. Clearing the counters and moving t0 to now makes
    // the times below those of the await alone.
    h.reads = 0;
    h.readTimes.clear();
    h.t0 = h.clock.Steady();
  }
  // Begins as an error so that a call that never ran cannot pass for a success.
  base::Result<CheckoutStatusOutput> out = base::Fail(base::Error::New("not run"));
  h.driven([&] { out = h.c().AwaitCheckoutAttemptConfirmation(base::Background(), note.checkoutAttempt); });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->State, "processing");
  // The gaps between the reads are 1, 2, 3, 5, 8 and 8 seconds, and the first read comes without a
  // wait. After the seventh read at 27s the await gives up.
  EXPECT_EQ(secondsOf(h.readTimes), (std::vector<int64_t>{0, 1, 3, 6, 11, 19, 27}));
  EXPECT_EQ(h.eventCount("purchase_result:pending_timeout"), 1);
  // A second await of the processing checkout does not report it again.
  h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
  EXPECT_EQ(h.eventCount("purchase_result:pending_timeout"), 1);
}

TEST(CheckoutAwait, PaidCardSubscriptionAfterASuccessReturnIsConfirmedOnce) {
  Harness h;
  h.start();
  h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, auth::SessionState{});
  {
    std::lock_guard l(h.mu);
    // The read that follows the return is already paid, so the first look of the await can
    // confirm.
    h.paidFrom = h.reads + 1;
  }
  base::Result<CheckoutStatusOutput> out = base::Fail(base::Error::New("not run"));
  h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->State, "confirmed");
  EXPECT_EQ(out->PremiumAccessSource, "paid");
  // The pending file was written by the success return; left behind, it would bring the confirmed
  // checkout back at the next restart.
  EXPECT_FALSE(base::FileExists(h.dir.File("checkout-pending.json")));
  EXPECT_EQ(h.eventCount("purchase_result:purchased"), 1);
  // The state stays confirmed on a second await, but the purchase must not be reported again.
  h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
  EXPECT_EQ(out->State, "confirmed");
  EXPECT_EQ(h.eventCount("purchase_result:purchased"), 1);
}

// The start has to remember what the account had before, because "paid" alone does not say which
// payment it came from. Only an expiry beyond the remembered one counts as this purchase.
TEST(CheckoutAwait, AccessTheAccountAlreadyHadDoesNotConfirmACardCheckout) {
  Harness h;
  {
    std::lock_guard l(h.mu);
    // Set before start(), so the profile seen at the start already has these days and they become
    // the baseline.
    h.baselineUntil = "2026-03-01T00:00:00Z";  // paid days from an earlier payment
  }
  h.start("card_subscription_monthly");
  h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, auth::SessionState{});
  base::Result<CheckoutStatusOutput> out = base::Fail(base::Error::New("not run"));
  h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
  ASSERT_TRUE(out);
  // Each read still says paid until 2026-03-01, the same as the baseline, so there is no sign of a
  // new payment.
  EXPECT_EQ(out->State, "processing");
  EXPECT_EQ(h.eventCount("purchase_result:purchased"), 0);
  // The new period reaches past the old expiry: that is the purchase.
  {
    std::lock_guard l(h.mu);
    h.paidFrom = h.reads + 1;
    // 2026-04-01 lies after the baseline of 2026-03-01, so the same checkout, which was still
    // processing, is now confirmed.
    h.paidUntil = "2026-04-01T00:00:00Z";
  }
  h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, auth::SessionState{});
  h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
  EXPECT_EQ(out->State, "confirmed");
  EXPECT_EQ(h.eventCount("purchase_result:purchased"), 1);
}

// With the service out of reach at the start, the cached profile may stand in as the baseline, but
// only when its ID is that of the signed-in user. Both rows use the same dates and differ only in
// the owner of the cache.
TEST(CheckoutAwait, TheAlipayBaselineIsTheSignedInUsersOwn) {
  struct Case {
    const char* name;
    const char* cachedOwner;
    bool confirmed;  // by a new expiry that lies before the cached one
  } cases[] = {
      {"another account's cache is no baseline", "u-other", true},
      {"the account's own cache is the baseline", "u-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    UserProfileOutput cached;
    cached.ID = c.cachedOwner;
    cached.PremiumAccessSource = "paid";
    cached.PremiumExpiresAt = "2026-09-01T00:00:00Z";
    // Written before the start, because the baseline is taken there. Write returns an error
    // object, so false means that the file is in place.
    ASSERT_FALSE(ProfileCache(h.dir.File("profile-cache.json")).Write(cached));
    h.offline = true;  // the baseline read fails: the cache is asked
    h.start("alipay_30_day");
    // Back online before the await; only the baseline read was meant to fail.
    h.offline = false;
    {
      std::lock_guard l(h.mu);
      h.paidFrom = h.reads + 1;
      // Earlier than the cached 2026-09-01. Measured against that date it is no gain and the
      // checkout stays processing; with no baseline it is a new paid period and confirms.
      h.paidUntil = "2026-02-01T00:00:00Z";
    }
    h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, auth::SessionState{});
    base::Result<CheckoutStatusOutput> out = base::Fail(base::Error::New("not run"));
    h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->State, c.confirmed ? "confirmed" : "processing");
  }
}

// The authed hook runs the create twice here. The key must therefore be chosen outside the
// repeated call, and the start must be reported outside it as well, or the service would see two
// different checkouts.
TEST(CheckoutStart, ARerunAfterASessionRepairSendsTheSameKeyAndStartsOnce) {
  Harness h;
  h.rerunWrites = true;
  auto out = h.start();
  // The lock is held to the end of the test, so the events are counted directly; eventCount()
  // would lock mu a second time.
  std::lock_guard l(h.mu);
  ASSERT_EQ(h.keys.size(), 2u);
  EXPECT_EQ(h.keys[0], h.keys[1]);
  EXPECT_EQ(out.IdempotencyKey, h.keys[0]);
  EXPECT_EQ(std::count(h.events.begin(), h.events.end(), "purchase_started:"), 1);
}

TEST(CheckoutStart, ASignOutBeforeTheBrowserOpensIsStaleAndOpensNothing) {
  Harness h;
  // The sign-out falls between the service's work and its answer. The create itself succeeds, but
  // its address belongs to a session that has ended and must not be opened.
  h.onCreate = [&] { h.signOut(); };
  auto out = h.c().StartDirectCheckout(base::Background(), "premium-month", "card_subscription");
  ASSERT_FALSE(out);
  EXPECT_TRUE(HasAppErrorKind(out.error(), "stale_response")) << out.error().Text();
  EXPECT_TRUE(h.opened.empty());
  // signOut() has already cleared the checkout, and the late answer must not bring it back.
  EXPECT_EQ(h.c().GetCheckoutStatus(base::Background())->State, "idle");
}

// A browser that fails to open does not fail the start. The checkout exists at the service, so the
// call succeeds, sets BrowserOpenFailed and leaves the checkout pending under its key.
TEST(CheckoutStart, ABrowserThatDoesNotOpenIsReportedOnceAndTheCheckoutWaits) {
  Harness h;
  {
    std::lock_guard l(h.mu);
    h.noBrowser = true;
  }
  auto out = h.c().StartDirectCheckout(base::Background(), "premium-month", "card_subscription");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->BrowserOpenFailed);
  EXPECT_EQ(h.eventCount("purchase_result:browser_unavailable"), 1);
  EXPECT_EQ(h.eventCount("direct_checkout_opened:"), 0);
  // Never returned: an await leaves it pending, and reports nothing more.
  base::Result<CheckoutStatusOutput> status = base::Fail(base::Error::New("not run"));
  h.driven([&] { status = h.c().AwaitCheckoutConfirmation(base::Background()); });
  ASSERT_TRUE(status);
  // Compare a checkout whose browser did open: there an await without a return ends as abandoned.
  // Here the user never saw the page, so not coming back says nothing.
  EXPECT_EQ(status->State, "pending");
  EXPECT_EQ(h.eventCount("purchase_result:browser_unavailable"), 1);
  EXPECT_EQ(h.eventCount("purchase_result:not_completed"), 0);
  // Starting the same plan again is a new attempt under the same key: its own
  // failure to open is its own report.
  auto again = h.c().StartDirectCheckout(base::Background(), "premium-month", "card_subscription");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->IdempotencyKey, out->IdempotencyKey);
  // The count goes from 1 to 2 although the key is the same, so "once" is counted per attempt and
  // not per key.
  EXPECT_EQ(h.eventCount("purchase_result:browser_unavailable"), 2);
}

// No link came back, so the await itself stands for the user returning to the window and reports
// the return as "focus". The unpaid checkout then ends as idle.
TEST(CheckoutAwait, FocusWithoutAReturnOnAnUnpaidCheckoutIsAbandonedOnce) {
  Harness h;
  h.start();
  base::Result<CheckoutStatusOutput> out = base::Fail(base::Error::New("not run"));
  h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
  ASSERT_TRUE(out);
  EXPECT_EQ(out->State, "idle");
  EXPECT_TRUE(out->Abandoned);
  EXPECT_EQ(h.eventCount("direct_checkout_returned:focus"), 1);
  EXPECT_EQ(h.eventCount("purchase_result:not_completed"), 1);
  h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
  EXPECT_EQ(out->State, "idle");
  // Abandoned is told only by the await that ended the checkout. The next one finds plain idle and
  // reports nothing.
  EXPECT_FALSE(out->Abandoned);
  EXPECT_EQ(h.eventCount("purchase_result:not_completed"), 1);
}

TEST(CheckoutAwait, StaleAttemptsAndASecondAwait) {
  Harness h;
  // Zero is the number of no checkout, so it is stale even before one was started.
  EXPECT_TRUE(HasAppErrorKind(h.c().AwaitCheckoutAttemptConfirmation(base::Background(), 0).error(), "stale_response"));
  h.start();
  auto status = h.c().GetCheckoutStatus(base::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(HasAppErrorKind(
      h.c().AwaitCheckoutAttemptConfirmation(base::Background(), status->CheckoutAttempt + 1).error(),
      "stale_response"));
  h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, auth::SessionState{});
  // The first await holds the checkout; a second one answers at once.
  std::mutex m;
  std::condition_variable cv;
  bool inRead = false, release = false;
  {
    std::lock_guard l(h.mu);
    // The hook is set after the start, so it is the await's read that stops here. It reports that
    // it is inside and then holds the answer back until release is set.
    h.onRead = [&] {
      std::unique_lock l(m);
      inRead = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    };
  }
  std::thread first([&] { (void)h.c().AwaitCheckoutConfirmation(base::Background()); });
  {
    std::unique_lock l(m);
    // Without this wait the second await could come first and become the one that polls.
    cv.wait(l, [&] { return inRead; });
  }
  auto second = h.c().AwaitCheckoutConfirmation(base::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->State, "pending");
  {
    std::lock_guard l(h.mu);
    // Later reads must not stop in the hook. The read that is held keeps running its own copy.
    h.onRead = nullptr;
  }
  // The sign-out comes before the release, so the held answer is certain to arrive under a new
  // generation.
  h.signOut();  // the answer on its way belongs to the old session
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(h.eventCount("purchase_result:purchased"), 0);
}

TEST(CheckoutReturn, ALinkOnlyMarksTheCheckoutForTheNextLook) {
  Harness h;
  h.start();
  // A return from the portal has nothing to do with the checkout and gives attempt 0.
  EXPECT_EQ(h.c().noteCheckoutReturn(CheckoutReturn::kPortal, auth::SessionState{}).checkoutAttempt, 0u);
  CheckoutReturnNote cancel = h.c().noteCheckoutReturn(CheckoutReturn::kCancel, auth::SessionState{});
  ASSERT_NE(cancel.checkoutAttempt, 0u);
  // Both the number and the kind of return have to match, so the same attempt asked about a
  // success return is not current. Nor does the number pass as an entitlement attempt.
  EXPECT_TRUE(h.c().checkoutReturnCurrent(cancel.checkoutAttempt, CheckoutReturn::kCancel));
  EXPECT_FALSE(h.c().checkoutReturnCurrent(cancel.checkoutAttempt, CheckoutReturn::kSuccess));
  EXPECT_FALSE(h.c().entitlementAttemptCurrent(cancel.checkoutAttempt));
  // The link is no payment: nothing is confirmed, no pending file for a cancel.
  EXPECT_FALSE(base::FileExists(h.dir.File("checkout-pending.json")));
  EXPECT_EQ(h.c().GetCheckoutStatus(base::Background())->State, "pending");
  EXPECT_EQ(h.eventCount("direct_checkout_returned:cancel"), 1);
  // A cancel on an unpaid checkout ends as abandoned at the next look.
  base::Result<CheckoutStatusOutput> out = base::Fail(base::Error::New("not run"));
  h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Abandoned);
  EXPECT_EQ(h.eventCount("purchase_result:not_completed"), 1);
  // The cancel link has already reported the return, so the await must not add a focus return of
  // its own.
  EXPECT_EQ(h.eventCount("direct_checkout_returned:focus"), 0);
  // Once the checkout was abandoned, its attempt number no longer counts as current.
  EXPECT_FALSE(h.c().checkoutReturnCurrent(cancel.checkoutAttempt, CheckoutReturn::kCancel));
}

TEST(CheckoutRestart, ARestartInTheMiddleRestoresProcessingAndConfirms) {
  Harness h;
  auto started = h.start();
  CheckoutReturnNote note = h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, auth::SessionState{});
  ASSERT_NE(note.checkoutAttempt, 0u);
  ASSERT_TRUE(base::FileExists(h.dir.File("checkout-pending.json")));
  // Ten minutes stay within the thirty for which a pending checkout can be restored.
  h.clock.Advance(std::chrono::minutes(10));
  h.build();  // the restart
  // A new component knows nothing until these two calls: the first reads the return scope back,
  // the second the pending checkout for the session it is given.
  h.c().loadCheckoutReturnScope();
  h.c().restorePendingCheckout(h.session);
  auto status = h.c().GetCheckoutStatus(base::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "processing");
  EXPECT_TRUE(status->Restored);
  EXPECT_EQ(status->IdempotencyKey, started.IdempotencyKey);
  {
    std::lock_guard l(h.mu);
    h.paidFrom = h.reads + 1;
  }
  base::Result<CheckoutStatusOutput> out = base::Fail(base::Error::New("not run"));
  h.driven([&] { out = h.c().AwaitCheckoutConfirmation(base::Background()); });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->State, "confirmed");
  EXPECT_TRUE(out->Profile);
  {
    std::lock_guard l(h.mu);
    // Exactly one confirmation read, made with the key from before the restart.
    EXPECT_EQ(h.confirmationKeys, std::vector<std::string>{started.IdempotencyKey});
  }
  EXPECT_FALSE(base::FileExists(h.dir.File("checkout-pending.json")));
  EXPECT_EQ(h.eventCount("purchase_result:purchased"), 1);
}

// The age runs from the start of the checkout and not from the restart: 10 and 21 minutes add up
// to 31, while 21 minutes alone would still be within the limit.
TEST(CheckoutRestart, ARestoredCheckoutExpiresAfterThirtyMinutes) {
  Harness h;
  h.start();
  h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, auth::SessionState{});
  h.clock.Advance(std::chrono::minutes(10));
  h.build();
  h.c().restorePendingCheckout(h.session);
  ASSERT_EQ(h.c().GetCheckoutStatus(base::Background())->State, "processing");
  h.clock.Advance(std::chrono::minutes(21));
  // Asking for the status is enough to let the checkout expire. The same call removes the file, so
  // a further restart cannot restore it.
  EXPECT_EQ(h.c().GetCheckoutStatus(base::Background())->State, "idle");
  EXPECT_FALSE(base::FileExists(h.dir.File("checkout-pending.json")));
}

// Each row spoils one condition for a restore: age, session, the success mark, the form of the
// key, the start time or the JSON itself. In each case the checkout must be idle and the file
// gone.
TEST(CheckoutRestart, PendingFilesThatAreNotRestored) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> before;
  } cases[] = {
      {"31 minutes later", [](Harness& h) { h.clock.Advance(std::chrono::minutes(31)); }},
      {"signed out", [](Harness& h) { h.session = auth::Session{}; }},
      {"not a success return",
       [](Harness& h) {
         ASSERT_FALSE(base::WriteFileInPlace(
             h.dir.File("checkout-pending.json"),
             R"({"idempotency_key":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","started_at":"2026-01-01T00:00:00Z"})"));
       }},
      {"not a uuid",
       [](Harness& h) {
         ASSERT_FALSE(base::WriteFileInPlace(
             h.dir.File("checkout-pending.json"),
             R"({"idempotency_key":"k","started_at":"2026-01-01T00:00:00Z","success_returned":true})"));
       }},
      {"started in the future",
       [](Harness& h) {
         ASSERT_FALSE(base::WriteFileInPlace(h.dir.File("checkout-pending.json"),
                                             R"({"idempotency_key":"1b4e28ba-2fa1-11d2-883f-0016d3cca427",)"
                                             R"("started_at":"2030-01-01T00:00:00Z","success_returned":true})"));
       }},
      {"corrupt", [](Harness& h) { ASSERT_FALSE(base::WriteFileInPlace(h.dir.File("checkout-pending.json"), "{")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, auth::SessionState{});
    // Runs after the return has written a good file and before the restart, so a row can age it,
    // sign out, or overwrite it.
    c.before(h);
    h.build();
    h.c().restorePendingCheckout(h.session);
    auto status = h.c().GetCheckoutStatus(base::Background());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->State, "idle");
    // A file that is turned down is deleted as well, so it is not looked at again on later starts.
    EXPECT_FALSE(base::FileExists(h.dir.File("checkout-pending.json")));
  }
}

TEST(CheckoutReturnScope, SignOutOpensTheAmbiguityWindow) {
  Harness h;
  h.start();
  // The window must open even for a checkout that is two hours old, long past the thirty minutes
  // of a restore.
  h.clock.Advance(std::chrono::hours(2));
  h.signOut();
  CheckoutReturnScope scope = h.c().returnScope();
  // The sign-out trades one value for the other: the time of the last checkout is cleared, and the
  // end of the window is set.
  EXPECT_TRUE(scope.LastCheckoutAt.IsZero());
  EXPECT_FALSE(scope.AmbiguousUntil.IsZero());
  // Another account signs in, and profileUser follows so that the profile reads answer for the
  // same user as the session.
  h.session = auth::Session{true, false, "u-2"};
  h.profileUser = "u-2";
  auto s = h.start();
  auto status = h.c().GetCheckoutStatus(base::Background());
  // While the window is open, a return link could belong to the earlier account's checkout. The
  // new checkout is therefore marked so that a return only leads to an entitlement check.
  EXPECT_TRUE(status->RefreshOnly);
  // A second change finds no last checkout and keeps the window.
  h.signOut();
  // Taken between the two sign-outs, so that the comparison shows the second one did not push the
  // end further out.
  const base::Time until = h.c().returnScope().AmbiguousUntil;
  h.signOut();
  EXPECT_EQ(h.c().returnScope().AmbiguousUntil, until);
  // After a restart the window is read back from its file.
  h.build();
  h.c().loadCheckoutReturnScope();
  EXPECT_EQ(h.c().returnScope().AmbiguousUntil, until);
}

// The sign-out happens while the answer is on its way. The profile must then reach neither the
// cache file nor the membership, or the next account would start with the previous user's data.
TEST(ProfileRead, AnAnswerAfterASignOutPublishesAndCachesNothing) {
  Harness h;
  h.onRead = [&] {
    // Cleared first so that the second read below runs without it. The read is executing a copy,
    // so replacing the original from inside is fine.
    h.onRead = nullptr;
    h.signOut();
  };
  auto r = h.c().GetUserProfile(base::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasAppErrorKind(r.error(), "stale_response")) << r.error().Text();
  EXPECT_FALSE(base::FileExists(h.dir.File("profile-cache.json")));
  EXPECT_TRUE(h.memberships.empty());
  // The same read, signed in, publishes and caches.
  h.session = auth::Session{true, false, "u-1"};
  auto ok = h.c().GetUserProfile(base::Background());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(base::FileExists(h.dir.File("profile-cache.json")));
  // One entry only: the refused read left nothing, and the second published "free" because
  // paidFrom is still 0.
  EXPECT_EQ(h.memberships, std::vector<std::string>{"free"});
}

// This check polls for paid access and publishes it, but leaves the checkout as it is. The return
// gives an entitlement attempt in place of a checkout attempt, and that number works for one
// check.
TEST(EntitlementCheck, RunsOncePerReturnAndPublishesThePaidProfile) {
  Harness h;
  h.start();
  // The checkout began before an account change: its return is not
  // attributed, it only gets an entitlement check.
  h.c().currentCheckoutForTest()->RefreshOnly = true;
  auth::SessionState st;
  // The note takes the session and its generation along, so that the check belongs to this account
  // and not to whoever is signed in later.
  st.session = h.session;
  st.generation = h.currentGen();
  CheckoutReturnNote note = h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, st);
  // The two numbers exclude each other here: no checkout attempt, because the return cannot be
  // credited to this checkout, and so no pending file either.
  EXPECT_EQ(note.checkoutAttempt, 0u);
  ASSERT_NE(note.entitlementAttempt, 0u);
  EXPECT_FALSE(base::FileExists(h.dir.File("checkout-pending.json")));
  EXPECT_EQ(h.eventCount("direct_checkout_returned:success"), 0);  // not this checkout's own return
  {
    std::lock_guard l(h.mu);
    // The third read from now is the first paid one. The check reads at 0 and 1 second without
    // success, finds the payment at 3 seconds and stops there.
    h.paidFrom = h.reads + 3;
    h.readTimes.clear();
    h.t0 = h.clock.Steady();
  }
  // Three outcomes are kept apart: an error, success with nothing to show, and success with the
  // entitlements.
  base::Result<std::optional<CheckoutEntitlementsOutput>> out = base::Fail(base::Error::New("not run"));
  h.driven([&] { out = h.c().CheckCheckoutEntitlements(base::Background(), note.entitlementAttempt); });
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(*out);
  EXPECT_TRUE((*out)->Profile.IsPremium);
  EXPECT_EQ(secondsOf(h.readTimes), (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(h.snapshotsStored.load(), 1);
  EXPECT_TRUE(h.publishedPaid());
  // The check never changes the checkout; a second call returns none.
  auto again = h.c().CheckCheckoutEntitlements(base::Background(), note.entitlementAttempt);
  ASSERT_TRUE(again);
  // The attempt was used up by the first check, so the call succeeds but holds no value.
  EXPECT_FALSE(*again);
  EXPECT_EQ(h.c().GetCheckoutStatus(base::Background())->State, "pending");
  EXPECT_TRUE(HasAppErrorKind(h.c().CheckCheckoutEntitlements(base::Background(), 0).error(), "stale_response"));
}

// Covers two moments for the sign-out: during a read that would have shown the payment, and during
// the wait between two reads.
TEST(EntitlementCheck, SignOutCancelsItAndALateAnswerIsNotPublished) {
  Harness h;
  h.start();
  h.c().currentCheckoutForTest()->RefreshOnly = true;
  auth::SessionState st;
  st.session = h.session;
  st.generation = h.currentGen();
  CheckoutReturnNote note = h.c().noteCheckoutReturn(CheckoutReturn::kSuccess, st);
  ASSERT_NE(note.entitlementAttempt, 0u);
  // The third read is paid, but the user signs out while it is on its way.
  {
    std::lock_guard l(h.mu);
    h.paidFrom = h.reads + 3;
  }
  int readsSeen = 0;
  h.onRead = [&] {
    // By the time the hook runs, the paid profile is already built. The generation check after it
    // turns the answer away, so this is the closest a late payment comes to being published.
    if (++readsSeen == 3) h.signOut();
  };
  base::Result<std::optional<CheckoutEntitlementsOutput>> out = base::Fail(base::Error::New("not run"));
  h.driven([&] { out = h.c().CheckCheckoutEntitlements(base::Background(), note.entitlementAttempt); });
  // Depending on whether the cancel or the rejected read is noticed first, the check ends with
  // none or with a stale response. Both are accepted; what counts is that nothing was stored or
  // published.
  if (out) {
    EXPECT_FALSE(*out);
  } else {
    EXPECT_TRUE(HasAppErrorKind(out.error(), "stale_response")) << out.error().Text();
  }
  EXPECT_EQ(h.snapshotsStored.load(), 0);
  EXPECT_FALSE(h.publishedPaid());
  EXPECT_EQ(h.c().GetCheckoutStatus(base::Background())->State, "idle");

  // Cancelled while it waits: the check ends with none at once.
  Harness w;
  w.start();
  w.c().currentCheckoutForTest()->RefreshOnly = true;
  // The state is filled anew because it still holds the first harness's values.
  st.session = w.session;
  st.generation = w.currentGen();
  note = w.c().noteCheckoutReturn(CheckoutReturn::kSuccess, st);
  // Started on a plain thread and not through driven(), so nobody moves the clock. Only the cancel
  // can then end the wait.
  std::thread t([&] { out = w.c().CheckCheckoutEntitlements(base::Background(), note.entitlementAttempt); });
  // Makes sure that the check is really asleep before the sign-out; otherwise this could test a
  // cancel before the first read.
  ASSERT_TRUE(w.clock.AwaitSleepers(1));
  w.signOut();
  t.join();
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_FALSE(w.publishedPaid());
}

// Being paid is neither enough nor required. A one-time card purchase is paid but has no
// subscription to manage, while a past due subscription is let in although the profile is not
// premium. The last two rows pass this test and fail on the portal address.
TEST(CustomerPortal, WhoMayManageACardSubscription) {
  struct Case {
    const char* name;
    const char* kind;
    const char* cardStatus;
    bool paid;
    const char* portalURL;
    const char* error;  // nullptr: opened
  } cases[] = {
      {"paid card subscription", "card_subscription", "", true, "https://billing.stripe.com/p/1", nullptr},
      {"paid once by card", "card_lifetime", "", true, "https://billing.stripe.com/p/1",
       "no active Card subscription is available for management"},
      {"past due, not premium", "", "past_due", false, "https://billing.stripe.com/p/1", nullptr},
      {"free", "", "", false, "https://billing.stripe.com/p/1",
       "no active Card subscription is available for management"},
      {"plain http portal", "card_subscription", "", true, "http://billing.stripe.com/p/1",
       "customer portal missing HTTPS URL"},
      {"another site", "card_subscription", "", true, "https://billing.example.net/p/1",
       "customer portal URL is not on the payment provider's site"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.portalURL = c.portalURL;
    const std::string kind = c.kind, status = c.cardStatus;
    const bool paid = c.paid;
    // Edits the profile after the usual scripting, so each row sets exactly the fields it is
    // about. The values are captured by copy.
    h.shape = [kind, status, paid](apirecords::ProfileResponse& r) {
      if (paid) {
        r.PremiumAccessSource = "paid";
        r.PremiumPaidProvider = "stripe";
      }
      r.PremiumPaidStripeKind = kind;
      r.StripeCardSubscriptionStatus = status;
    };
    auto out = h.c().OpenCustomerPortal(base::Background());
    if (!c.error) {
      ASSERT_TRUE(out) << out.error().Text();
      // The list must hold this one address and no other.
      EXPECT_EQ(h.opened, std::vector<std::string>{c.portalURL});
      continue;
    }
    ASSERT_FALSE(out);
    const AppError* e = AsAppError(out.error());
    ASSERT_NE(e, nullptr);
    // The whole message is compared, which tells the refused accounts from the refused addresses.
    EXPECT_EQ(e->Message, c.error);
    EXPECT_TRUE(h.opened.empty());
  }
}

TEST(CryptoCheckout, AnswersNotAvailable) {
  Harness h;
  // A failed ASSERT leaves only this lambda, so the remaining two calls are still checked.
  auto check = [](const base::Error& e) {
    const AppError* a = AsAppError(e);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Kind, "not_implemented");
    EXPECT_EQ(a->Message, "not available");
  };
  check(h.c().StartCryptoCheckout(base::Background(), "premium-month", "usdt").error());
  check(h.c().RefreshCryptoCheckout(base::Background()).error());
  // This method returns the error itself, while the other two return a result that holds one.
  check(h.c().DismissCryptoCheckout(base::Background()));
}

}  // namespace
}  // namespace tavro::desktop
