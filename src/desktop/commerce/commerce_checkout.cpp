// The direct checkout: its start, the record of the current attempt, the
// pending file and the return scope, the returns from the browser and the
// account changes that end an attempt.
#include <chrono>

#include "api/client.h"
#include "apirecords/errors.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/app_info.h"
#include "desktop/commerce/checkout_url.h"
#include "desktop/commerce/commerce.h"
#include "ids/ids.h"
#include "networkstatus/network_status.h"

namespace tavro::desktop {

namespace {

// Both users of this limit count the boundary as still alive: a restored checkout that is exactly
// 1800 seconds old is kept, and one a second older is dropped.
constexpr auto kRestoredCheckoutLife = std::chrono::seconds(1800);
constexpr auto kLastCheckoutKept = std::chrono::hours(24);
// Bounds the profile read made before the session is created. When it runs out, the cached profile
// is tried instead, so a slow answer does not stop the purchase.
constexpr auto kBaselineReadDeadline = std::chrono::seconds(5);

base::Error appError(const std::string& kind, const std::string& message, const std::string& code = {},
                     bool retryable = false) {
  AppError e;
  e.Kind = kind;
  e.Message = message;
  e.Code = code;
  e.Retryable = retryable;
  return e.AsError();
}

// The paywall funnel's result of a failed creation.
std::string purchaseResultOf(const base::Error& err) {
  // An answer from the service is judged first, by code and then by status: 503 gives
  // server_error, while 501 and a plain 400 give error.
  if (auto api = apirecords::AsAPIError(err)) {
    if (api->codeIs("STRIPE_PAYMENT_TYPE_OVERLAP")) return "payment_overlap";
    if (api->codeIs("STRIPE_SUBSCRIPTION_EXISTS")) return "subscription_exists";
    if (api->StatusCode >= 500 && api->StatusCode != 501) return "server_error";
    return "error";
  }
  // Cancellation is tested before the network classes, so a canceled call is reported as error and
  // not as offline or timeout.
  if (base::Is(err, base::ErrCanceled) || !apirecords::IsNetworkError(err)) return "error";
  if (auto f = networkstatus::AsFailure(err)) {
    if (f->Code == networkstatus::Code::kNoNetwork || f->Code == networkstatus::Code::kNoInternet) return "offline";
    if (f->Code == networkstatus::Code::kTimeout) return "timeout";
  }
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timeout";
  return "network";
}

// Carries an event out of a block that holds the checkout mutex, so that it is sent after the
// unlock.
struct PendingEvent {
  std::string event;
  PaywallEventFields fields;
};

}  // namespace

// Rounds count from 0 and wait 1, 2, 3, 5 and 8 seconds. The index is capped at 4, so round 5 and
// later also wait 8.
base::Duration Commerce::checkoutPollDelay(size_t round) {
  static constexpr int kWaits[] = {1, 2, 3, 5, 8};
  return std::chrono::seconds(kWaits[std::min<size_t>(round, 4)]);
}

// ---- Record bookkeeping (checkout mutex held) ----

void Commerce::setCheckoutInMemoryLocked(Record record) {
  // The outgoing record may have an entitlement check polling for it. Canceling its context here
  // ends that loop before the record stops being current.
  if (current_ && current_->EntitlementCheck && current_->EntitlementCheck->cancel) {
    current_->EntitlementCheck->cancel();
  }
  current_ = std::move(record);
}

// Drops the pending file together with the record it belonged to, so a restart does not bring back
// a replaced checkout. A failed delete is ignored here; clearSettledCheckout and pollCheckoutOnce,
// which depend on the delete, call RemovePending themselves and look at its result.
void Commerce::replaceCheckoutLocked(Record record) {
  (void)files_.RemovePending();
  setCheckoutInMemoryLocked(std::move(record));
}

// Returns true when it has just dropped the record. Callers must then act as if there were no
// checkout, because current_ is null from that point.
bool Commerce::expireRestoredCheckoutLocked() {
  if (!current_ || !current_->Restored || current_->State != CheckoutPhase::kProcessing) return false;
  if (now().Sub(current_->StartedAt) <= kRestoredCheckoutLife) return false;
  // Callers may still hold this record. settleUnconfirmed reads the idle state on it to tell an
  // expiry from a replacement.
  current_->State = CheckoutPhase::kIdle;
  replaceCheckoutLocked(nullptr);
  return true;
}

// Zero means no number yet. A record keeps its first number for life, so a page can name the
// attempt it means even after another checkout has taken its place.
void Commerce::assignAttemptLocked(CheckoutState& c) {
  if (c.Attempt == 0) c.Attempt = ++attemptSequence_;
}

// A record restored from the pending file has no session ID, so it does not qualify here and is
// confirmed by its key instead.
bool Commerce::canCheckEntitlements(const CheckoutState& c) {
  return !c.SessionID.empty() && (c.State == CheckoutPhase::kPending || c.State == CheckoutPhase::kProcessing);
}

// Without a profile the two premium fields stay empty; the rest comes from the record. The
// checkout mutex must be held, since the record changes under it.
CheckoutStatusOutput Commerce::statusLocked(const CheckoutState& c, const UserProfileOutput* profile) const {
  CheckoutStatusOutput out;
  out.State = std::string(base::ToWire(c.State));
  out.PlanID = c.PlanID;
  out.Variant = c.Variant;
  out.IdempotencyKey = c.IdempotencyKey;
  if (profile) {
    out.PremiumAccessSource = profile->PremiumAccessSource;
    out.PremiumExpiresAt = profile->PremiumExpiresAt;
  }
  out.StartedAt = formatTime(c.StartedAt);
  out.LastError = c.LastError;
  out.Attempts = c.Attempts;
  out.CheckoutAttempt = c.Attempt;
  out.RefreshOnly = c.RefreshOnly;
  out.Restored = c.Restored;
  return out;
}

// The start time is saved to disk as well, so an account change after a restart still knows that a
// checkout was recently opened.
void Commerce::recordCheckoutCreatedLocked(const base::Time& start) {
  returns_.LastCheckoutAt = start;
  files_.SaveReturnScope(returns_, now());
}

// After an account change, a browser return may belong to the former account's checkout. This
// opens a window in which returns are not credited to a new checkout: prepareDirectCheckout marks
// records begun inside it as refresh-only, and restorePendingCheckout rejects files begun inside
// it.
void Commerce::recordAccountChangeForCheckoutLocked() {
  if (returns_.LastCheckoutAt.IsZero()) return;
  // A checkout created on Monday at 10:00 followed by an account change at 15:00 gives a window
  // until Tuesday 10:00. A change on Wednesday adds none, and a window already reaching further is
  // not shortened.
  const base::Time until = returns_.LastCheckoutAt.Add(kLastCheckoutKept);
  if (until.After(now()) && until.After(returns_.AmbiguousUntil)) returns_.AmbiguousUntil = until;
  // Cleared so that one checkout counts for one account change; a second change without a new
  // checkout returns early.
  returns_.LastCheckoutAt = base::Time();
  files_.SaveReturnScope(returns_, now());
}

// Lets OpenCustomerPortal proceed when the profile shows no card subscription but the service has
// just refused a checkout because one exists.
bool Commerce::checkoutSubscriptionExists() {
  std::lock_guard lock(mu_);
  return current_ && current_->State == CheckoutPhase::kFailed && current_->SubscriptionExists;
}

// ---- Start ----

std::string Commerce::idempotencyKeyFor(const std::string& planID, const std::string& variant) {
  std::lock_guard lock(mu_);
  if (current_ && current_->PlanID == planID && current_->Variant == variant) {
    // Starting the same plan and variant again before any return repeats the purchase already
    // open, so it keeps its key. After a return the next start gets a new one.
    const bool pendingUnreturned = current_->State == CheckoutPhase::kPending && !current_->Returned;
    // After a network error or a 503 the service may have created the session without the answer
    // arriving. Repeating the key keeps the retry from becoming a second purchase.
    const bool retryableFailure = current_->State == CheckoutPhase::kFailed && current_->Retryable;
    if ((pendingUnreturned || retryableFailure) && !current_->IdempotencyKey.empty()) return current_->IdempotencyKey;
  }
  return ids::NewUUID();
}

// Finds the paid expiry the account has before paying, which paidCheckoutConfirmed later compares
// against. The zero time means there is no baseline. It needs the key already chosen, because the
// key shows whether this start repeats a pending checkout.
base::Time Commerce::paidExpiryBeforeCheckout(const base::Context& ctx, const std::string& key,
                                              CheckoutVariant variant) {
  // A lifetime purchase is confirmed by the lifetime mark, not by an expiry.
  if (variant == CheckoutVariant::kCardLifetime) return {};
  {
    std::lock_guard lock(mu_);
    // A repeated start keeps the first baseline, as the payment may have gone through since. With
    // a baseline of 1 June and a payment that moved the expiry to 1 July, a fresh read would give
    // 1 July and the new expiry would no longer count as later.
    if (current_ && current_->State == CheckoutPhase::kPending && current_->IdempotencyKey == key) {
      return current_->PaidExpiryBefore;
    }
  }
  auto [c, cancel] = base::WithTimeout(ctx, kBaselineReadDeadline, *opts_.clock);
  base::ScopedCancel done(cancel);
  ProfileRead read = getUserProfile(c, nullptr);
  UserProfileOutput profile = read.profile;
  if (read.err) {
    // Only the signed-in user's own cached profile is a baseline: another
    // account's expiry would confirm at once or never.
    profile = {};
    const auth::Session s = session();
    auto cached = cache_.Read();
    if (cached && !s.UserID.empty() && cached->ID == s.UserID) profile = std::move(*cached);
  }
  // Access from another source is no baseline, so the first valid paid expiry can confirm the
  // checkout.
  if (profile.PremiumAccessSource != "paid") return {};
  auto at = base::ParseRFC3339(base::TrimSpace(profile.PremiumExpiresAt));
  if (!at || at->IsZero() || !at->After(now())) return {};
  return *at;
}

// Replaces the current checkout with a failed one. The key and the retryable mark are kept for
// idempotencyKeyFor, which decides from them whether the next start repeats this request or begins
// a new one.
void Commerce::recordCheckoutFailure(const std::string& key, const std::string& planID, const std::string& variant,
                                     const base::Error& err) {
  bool retryable = false;
  bool subscriptionExists = false;
  if (auto api = apirecords::AsAPIError(err)) {
    const std::string code = base::ToUpper(base::TrimSpace(api->Code));
    // A 502 may be retried and a 501 or 402 may not, but the in-progress code is retryable
    // whatever the status.
    retryable = (api->StatusCode >= 500 && api->StatusCode != 501) || code == "STRIPE_CHECKOUT_IN_PROGRESS";
    // These codes overrule the status: even when sent with a 500, the next start must use a new
    // key.
    if (code == "STRIPE_PAYMENT_RETRY_MISMATCH" || code == "STRIPE_PAYMENT_ALREADY_FINALIZED" ||
        code == "STRIPE_CHECKOUT_STATE_ERROR") {
      retryable = false;
    }
    subscriptionExists = code == "STRIPE_SUBSCRIPTION_EXISTS";
  } else {
    retryable = apirecords::IsNetworkError(err);
  }
  auto record = std::make_shared<CheckoutState>();
  record->IdempotencyKey = key;
  record->PlanID = planID;
  record->Variant = variant;
  record->State = CheckoutPhase::kFailed;
  record->StartedAt = now();
  record->LastError = err.Text();
  record->Retryable = retryable;
  record->SubscriptionExists = subscriptionExists;
  std::lock_guard lock(mu_);
  replaceCheckoutLocked(std::move(record));
}

// Shared by the checkout and the portal. The API hosts are asked for on each call, and with no
// provider set the list of them is empty.
base::Result<std::string> Commerce::openableURL(const std::string& text) const {
  return allowedCheckoutURL(text, opts_.paymentProviderDomains,
                            opts_.apiHosts ? opts_.apiHosts() : std::vector<std::string>{});
}

// Turns the service's answer into the pending record, or into a failed record and a purchase
// result. It takes the checkout mutex itself, partly through recordCheckoutFailure, so the caller
// must not hold it.
base::Result<Commerce::PreparedCheckout> Commerce::prepareDirectCheckout(const DirectCheckoutRun& run,
                                                                         const base::Error& err) {
  const std::string& key = run.key;
  const std::string& planID = run.planID;
  const std::string& variant = run.variant;
  const std::string& trigger = run.trigger;
  const apirecords::StripeCreateSessionResponse& answer = run.answer;
  if (err) {
    recordCheckoutFailure(key, planID, variant, err);
    paywall("purchase_result", trigger, purchaseResultOf(err), variant);
    return base::Fail(err);
  }
  if (!validCheckoutURL(answer.URL)) {
    recordCheckoutFailure(key, planID, variant, base::Error::New("checkout url is not https"));
    paywall("purchase_result", trigger, "error", variant);
    return base::Fail(appError("internal", "checkout session missing HTTPS URL"));
  }
  auto url = openableURL(answer.URL);
  if (!url) {
    recordCheckoutFailure(key, planID, variant, url.error());
    paywall("purchase_result", trigger, "error", variant);
    return base::Fail(appError("internal", "checkout session URL is not on the payment provider's site"));
  }
  auto record = std::make_shared<CheckoutState>();
  record->IdempotencyKey = key;
  record->PlanID = planID;
  record->Variant = variant;
  record->SessionID = answer.SessionID;
  record->State = CheckoutPhase::kPending;
  record->StartedAt = now();
  // The trigger is stored with the record so that later events of this checkout name the paywall
  // it was started from, even if another has been shown since.
  record->FunnelTrigger = trigger;
  record->PaidExpiryBefore = run.paidBefore;
  std::lock_guard lock(mu_);
  // Inside the window left by an account change, a return cannot be tied to this checkout. A
  // refresh-only record is still opened and paid, but a success return leads to an entitlement
  // check and not to a confirmation.
  record->RefreshOnly = returns_.AmbiguousUntil.After(record->StartedAt);
  replaceCheckoutLocked(record);
  // Uses the record's own start time, so the return scope and the checkout agree on when it began.
  recordCheckoutCreatedLocked(record->StartedAt);
  return PreparedCheckout{record, *url};
}

void Commerce::recordCheckoutBrowserResult(const Record& record, const base::Error& openErr) {
  const std::string where = "plan=" + record->PlanID + " variant=" + record->Variant;
  if (!openErr) {
    paywall("direct_checkout_opened", record->FunnelTrigger, "", record->Variant);
    log("checkout session created " + where);
    return;
  }
  log("checkout browser open failed " + where);
  bool report = false;
  {
    std::lock_guard lock(mu_);
    // The record may have been replaced while the browser was being opened. claimAttempt reads
    // this flag so that a page that did not open is not taken for an abandoned purchase.
    if (current_ == record) current_->BrowserOpenFailed = true;
    // FunnelResult marks that a result has gone out. Setting it here keeps a later timeout or
    // abandonment from reporting a second one for the same checkout.
    if (record->FunnelResult.empty() && !record->FunnelPurchased) {
      record->FunnelResult = "browser_unavailable";
      report = true;
    }
  }
  if (report) paywall("purchase_result", record->FunnelTrigger, "browser_unavailable", record->Variant);
}

base::Result<StripeCheckoutOutput> Commerce::StartDirectCheckout(const base::Context& ctx, const std::string& planIDIn,
                                                                 const std::string& variantIn) {
  DirectCheckoutRun run;
  run.planID = std::string(base::TrimSpace(planIDIn));
  run.variant = base::ToLower(base::TrimSpace(variantIn));
  const auto v = base::FromWire<CheckoutVariant>(run.variant);
  if (run.planID.empty() || !v) return base::Fail(appError("validation", "plan and payment method are required"));
  const appconfig::FeatureFlags f = flags();
  if (!f.StripeDirectAppCheckoutEnabled) return base::Fail(appError("not_implemented", "direct checkout is not enabled"));
  // A lifetime purchase needs its own permission, from the purchase channel and the flags, on top
  // of the direct checkout flag.
  if (*v == CheckoutVariant::kCardLifetime && !lifetimeEntryEnabled(opts_.purchaseChannel, f)) {
    return base::Fail(appError("not_implemented", "lifetime plan is not enabled"));
  }
  // Claims the single creation slot in one atomic step, so of two simultaneous starts one goes on
  // and the other gets a retryable error.
  if (creating_.exchange(true)) {
    return base::Fail(
        appError("stripe", "checkout request is already in progress", "STRIPE_CHECKOUT_IN_PROGRESS", true));
  }
  // Declared after the claim succeeds, so the refused start above does not free a slot it does not
  // own. From here on each way out frees it.
  struct Release {
    std::atomic<bool>& held;
    ~Release() { held = false; }
  } release{creating_};

  // The session and, in the next call, the account revision are taken before any request.
  // sameAccount compares against both at the later steps.
  run.session = session();
  if (base::Error e = clearSettledCheckout(run)) return base::Fail(e);

  // Chosen once, outside the call the session wrapper may rerun: a rerun
  // sends the same key, and the service sees one purchase.
  run.key = idempotencyKeyFor(run.planID, run.variant);
  run.trigger = opts_.paywallTrigger ? opts_.paywallTrigger() : "";
  run.paidBefore = paidExpiryBeforeCheckout(ctx, run.key, *v);

  // The lambda writes into run by reference, so after a rerun the answer and the generation are
  // those of the last call.
  const base::Error callErr =
      opts_.authed ? opts_.authed(ctx, auth::EndpointClass::kWrite,
                                  [&](const base::Context& c) { return createDirectSession(c, run); })
                   : createDirectSession(ctx, run);
  // The generation is set once a call has found the account unchanged. Leaving here when it is
  // missing is what allows openDirectCheckout to dereference it. A stale answer is not recorded as
  // a failure, since it says nothing about the purchase.
  if (!run.generation || base::Is(callErr, apirecords::ErrStaleResponse)) {
    return base::Fail(wrap(callErr ? callErr : stale()));
  }
  return openDirectCheckout(run, callErr);
}

// Makes room for a new checkout. A record being polled, or one with an unhandled success return,
// blocks the start; a processing one is dropped. Pending and failed records stay, because
// idempotencyKeyFor may reuse their key.
base::Error Commerce::clearSettledCheckout(DirectCheckoutRun& run) {
  bool busy = false;
  bool removeFailed = false;
  {
    std::lock_guard lock(mu_);
    if (current_) {
      busy = current_->Polling || (current_->Returned && current_->ReturnResult == CheckoutReturn::kSuccess);
      if (!busy && current_->State == CheckoutPhase::kProcessing) {
        // The file goes first: if it cannot be deleted, the record stays in memory too, and the
        // user gets a retryable error instead of a checkout that could come back after a restart.
        if (!files_.RemovePending()) {
          removeFailed = true;
        } else {
          setCheckoutInMemoryLocked(nullptr);
        }
      }
    }
    // Read under the same lock as the check above, so any account change after this point makes
    // sameAccount fail.
    run.revision = accountRevision_;
  }
  if (removeFailed) return appError("internal", "could not clear pending checkout", "", true);
  if (busy) return appError("stripe", "payment confirmation is being checked", "STRIPE_CHECKOUT_IN_PROGRESS", true);
  return {};
}

// The revision catches a switch away and back to the same user, which comparing user IDs would
// miss.
bool Commerce::sameAccount(const DirectCheckoutRun& run) {
  std::lock_guard lock(mu_);
  if (accountRevision_ != run.revision) return false;
  const auth::Session cur = session();
  if (!cur.IsLoggedIn) return false;
  // With no user ID at the start, any signed-in session passes as long as the revision is
  // unchanged. createDirectSession then adopts that session on its first call, and later checks
  // compare with it.
  return run.session.UserID.empty() || (cur.UserID == run.session.UserID && cur.IsGuest == run.session.IsGuest);
}

// May run more than once for one purchase when the session wrapper repeats it. Each run records
// the current generation, but the session is adopted and purchase_started sent on the first
// accepted run alone.
base::Error Commerce::createDirectSession(const base::Context& c, DirectCheckoutRun& run) {
  const uint64_t g = generation();
  bool ok = false;
  bool started = false;
  applyFor(g, [&] {
    if (!sameAccount(run)) return;
    ok = true;
    if (run.firstCall) {
      run.firstCall = false;
      run.session = session();
      started = true;
    }
    run.generation = g;
  });
  // Also reached when applyFor did not run the block, so nothing is sent for an account that has
  // changed.
  if (!ok) return apirecords::ErrStaleResponse;
  if (started) paywall("purchase_started", run.trigger, "", run.variant);
  if (!opts_.createDirectSession) return base::Error::New("not available");
  auto r = opts_.createDirectSession(api::WithExpectedGeneration(c, g), run.key, run.planID, run.variant);
  if (!r) return r.error();
  run.answer = std::move(*r);
  return {};
}

// Records the outcome, opens the browser and records how that went, checking the account again
// around each step because it can change while the request or the browser call is running.
base::Result<StripeCheckoutOutput> Commerce::openDirectCheckout(const DirectCheckoutRun& run,
                                                                const base::Error& callErr) {
  const uint64_t G = *run.generation;
  // Starts as stale so that an early return inside the block below, which leaves it untouched, is
  // reported as an account change.
  base::Result<PreparedCheckout> prepared = base::Fail(stale());
  const bool ran = applyFor(G, [&] {
    if (!sameAccount(run)) return;
    prepared = prepareDirectCheckout(run, callErr);
  });
  if (!ran) return base::Fail(stale());
  if (!prepared) return base::Fail(wrap(prepared.error()));
  const Record record = prepared->record;
  const std::string url = prepared->url;
  // The account may have changed since the record was made. Without this check the former
  // account's payment page could open for the new one.
  if (!sameAccount(run) || generation() != G) return base::Fail(stale());

  const base::Error openErr = opts_.openURL ? opts_.openURL(url) : base::Error::New("no browser");
  bool applied = false;
  applyFor(G, [&] {
    if (!sameAccount(run)) return;
    applied = true;
  });
  if (!applied) return base::Fail(stale());
  recordCheckoutBrowserResult(record, openErr);

  StripeCheckoutOutput out;
  out.SessionID = run.answer.SessionID;
  out.URL = url;
  out.Status = run.answer.Status;
  out.IdempotencyKey = run.key;
  out.Variant = run.variant;
  out.PlanID = run.planID;
  // A browser that did not open is no error of the call: the session exists, and the caller gets
  // its URL along with this flag.
  out.BrowserOpenFailed = static_cast<bool>(openErr);
  return out;
}

// ---- Pending checkout and return scope ----

void Commerce::loadCheckoutReturnScope() {
  // The file is read before the mutex is taken, so other checkout calls do not wait for the disk.
  const CheckoutReturnScope scope = files_.LoadReturnScope();
  std::lock_guard lock(mu_);
  returns_ = scope;
}

CheckoutReturnScope Commerce::returnScope() {
  std::lock_guard lock(mu_);
  return returns_;
}

// Resumes, after a restart, the confirmation of a checkout that had returned with success. A file
// that fails any test below, or cannot be read, is deleted.
void Commerce::restorePendingCheckout(const auth::Session& s) {
  if (opts_.dataDir.empty()) return;
  std::lock_guard lock(mu_);
  // A checkout already in memory is newer than the file, and the file may be its own, so both are
  // left alone.
  if (current_) return;
  auto loaded = files_.LoadPending();
  if (loaded && !*loaded) return;  // no file
  const base::Time t = now();
  bool keep = s.IsLoggedIn && !s.UserID.empty() && loaded;
  if (keep) {
    const PendingCheckoutFile& f = **loaded;
    // A file started 20 minutes ago passes. One started 31 minutes ago, one dated in the future,
    // and one started at 9:00 with an ambiguous window until 10:00 are dropped.
    keep = f.SuccessReturned && ids::IsUUID(f.IdempotencyKey) && !f.StartedAt.IsZero() && !f.StartedAt.After(t) &&
           t.Sub(f.StartedAt) <= kRestoredCheckoutLife && !returns_.AmbiguousUntil.After(f.StartedAt);
  }
  if (!keep) {
    (void)files_.RemovePending();
    return;
  }
  auto record = std::make_shared<CheckoutState>();
  record->IdempotencyKey = (*loaded)->IdempotencyKey;
  record->StartedAt = (*loaded)->StartedAt;
  record->State = CheckoutPhase::kProcessing;
  record->Restored = true;
  // The return was noted before the restart, so marking it here keeps claimAttempt from reporting
  // it again.
  record->FunnelReturned = true;
  assignAttemptLocked(*record);
  // Set directly, because replaceCheckoutLocked would delete the pending file that a further
  // restart still needs.
  current_ = std::move(record);
}

void Commerce::clearCheckoutForAccountChange() {
  std::lock_guard lock(mu_);
  replaceCheckoutLocked(nullptr);
  // Makes a checkout start that is still waiting for the service fail its next sameAccount check,
  // so its answer is not recorded for the new account.
  accountRevision_++;
  recordAccountChangeForCheckoutLocked();
}

// ---- Returns from the browser ----

CheckoutReturnNote Commerce::noteCheckoutReturn(CheckoutReturn result, const auth::SessionState& state) {
  // The note tells the caller which follow-up to run: a checkout attempt to confirm, an
  // entitlement attempt to check, or neither when both numbers are left unset.
  CheckoutReturnNote note;
  if (result == CheckoutReturn::kPortal) return note;
  std::optional<PendingEvent> event;
  bool persistFailed = false;
  {
    std::lock_guard lock(mu_);
    const Record c = current_;
    const bool open = c && (c->State == CheckoutPhase::kPending || c->State == CheckoutPhase::kProcessing);
    if (open && !c->RefreshOnly && !c->Restored) {
      if (!c->FunnelReturned) {
        c->FunnelReturned = true;
        event = PendingEvent{"direct_checkout_returned", {c->FunnelTrigger, std::string(base::ToWire(result)), c->Variant}};
      }
      assignAttemptLocked(*c);
      // Only a reason to look again: the pending file lets a restart resume
      // the confirmation, which still needs the service's word.
      if (result == CheckoutReturn::kSuccess && files_.SavePending(c->IdempotencyKey, c->StartedAt)) persistFailed = true;
      // The state is not changed here. claimAttempt reads these two fields when the confirmation
      // starts, and clearSettledCheckout refuses a new start while a success is waiting.
      c->Returned = true;
      c->ReturnResult = result;
      note.checkoutAttempt = c->Attempt;
    } else if (result == CheckoutReturn::kSuccess && c && canCheckEntitlements(*c) && state.session.IsLoggedIn &&
               !state.session.UserID.empty() && state.generation == generation()) {
      // A second success return keeps the existing check, so it does not start another polling
      // loop. The check is bound to the generation and user of this return.
      if (!c->EntitlementCheck) {
        auto check = std::make_shared<CheckoutEntitlementCheck>();
        check->generation = state.generation;
        check->userID = state.session.UserID;
        check->isGuest = state.session.IsGuest;
        c->EntitlementCheck = std::move(check);
      }
      assignAttemptLocked(*c);
      note.entitlementAttempt = c->Attempt;
    }
  }
  if (persistFailed) log("pending checkout persistence failed");
  if (event) paywall(event->event, event->fields.trigger, event->fields.result, event->fields.plan);
  return note;
}

// A success return stops being current once claimAttempt has taken it, so a follow-up that arrives
// late finds out that there is nothing left to do.
bool Commerce::checkoutReturnCurrent(uint64_t attempt, CheckoutReturn result) {
  std::lock_guard lock(mu_);
  return attempt != 0 && current_ && current_->Attempt == attempt && current_->Returned &&
         current_->ReturnResult == result;
}

bool Commerce::entitlementAttemptCurrent(uint64_t attempt) {
  const uint64_t g = generation();
  std::lock_guard lock(mu_);
  return attempt != 0 && current_ && current_->Attempt == attempt && current_->EntitlementCheck &&
         current_->EntitlementCheck->generation == g;
}

// ---- Portal and crypto ----

base::Result<StripePortalOutput> Commerce::OpenCustomerPortal(const base::Context& ctx) {
  if (!flags().StripeCustomerPortalEnabled) {
    return base::Fail(appError("not_implemented", "customer portal is not enabled"));
  }
  ProfileRead read = getUserProfile(ctx, nullptr);
  if (read.err) return base::Fail(read.err);
  const UserProfileOutput& p = read.profile;
  // Three ways in: a paid Stripe card subscription, a past-due one even if premium has already
  // lapsed, or a checkout just refused because a subscription exists.
  const bool manageable = (p.IsPremium && p.PremiumAccessSource == "paid" && p.PremiumPaidProvider == "stripe" &&
                           p.PremiumPaidStripeKind == "card_subscription") ||
                          p.StripeCardSubscriptionStatus == "past_due" || checkoutSubscriptionExists();
  if (!manageable) {
    return base::Fail(appError("forbidden", "no active Card subscription is available for management"));
  }
  apirecords::StripePortalSessionResponse answer;
  auto call = [&](const base::Context& c) -> base::Error {
    if (!opts_.createPortalSession) return base::Error::New("not available");
    auto r = opts_.createPortalSession(c);
    if (!r) return r.error();
    answer = std::move(*r);
    return {};
  };
  if (base::Error e = opts_.authed ? opts_.authed(ctx, auth::EndpointClass::kWrite, call) : call(ctx)) {
    return base::Fail(wrap(e));
  }
  // The portal address passes the same two tests as a checkout address before the browser gets it.
  if (!validCheckoutURL(answer.URL)) return base::Fail(appError("internal", "customer portal missing HTTPS URL"));
  auto url = openableURL(answer.URL);
  if (!url) return base::Fail(appError("internal", "customer portal URL is not on the payment provider's site"));
  if (base::Error e = opts_.openURL ? opts_.openURL(*url) : base::Error::New("no browser")) {
    return base::Fail(wrap(e));
  }
  return StripePortalOutput{*url};
}

namespace {
base::Error storeUnavailableError() { return appError("not_implemented", "not available"); }
}  // namespace

base::Result<CryptoCheckoutOutput> Commerce::StartCryptoCheckout(const base::Context&, const std::string&,
                                                                 const std::string&) {
  return base::Fail(storeUnavailableError());
}

base::Result<CryptoCheckoutStatusOutput> Commerce::RefreshCryptoCheckout(const base::Context&) {
  return base::Fail(storeUnavailableError());
}

base::Error Commerce::DismissCryptoCheckout(const base::Context&) { return storeUnavailableError(); }

void Commerce::clearCryptoCheckoutForAccountChange() {
  std::lock_guard lock(cryptoMu_);
  cryptoAccountRevision_++;
}

}  // namespace tavro::desktop
