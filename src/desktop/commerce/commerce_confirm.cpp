// Confirmation of a checkout by polling the account, its status for the
// page, the snapshot refresh, and the entitlement check after a return that
// could not be attributed.
#include "api/client.h"
#include "apirecords/errors.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/commerce/commerce.h"

namespace tavro::desktop {

namespace {

// Staleness comes in two forms, the bare API error and the app error the page sees. Both have to
// be recognized, since an error may already be wrapped.
bool isStale(const base::Error& err) {
  return base::Is(err, apirecords::ErrStaleResponse) || HasAppErrorKind(err, "stale_response");
}

// The page's short text of a failed poll.
std::string lastErrorText(const base::Error& err) {
  if (const AppError* e = AsAppError(err)) {
    if (!e->Message.empty()) return e->Message;
    if (!e->ErrorText.empty()) return e->ErrorText;
    return e->Kind;
  }
  return err.Text();
}

CheckoutStatusOutput idle() { return CheckoutStatusOutput{}; }

// Runs fn when the scope ends.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
// Lets the guard be written as OnExit name{lambda}; a lambda's type cannot be spelled out as the
// template argument.
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

// Sleeps before the next poll and returns false when polling must stop: the time is up or the
// context has ended.
bool Commerce::waitRound(const base::Context& ctx, base::SteadyTime deadlineAt, size_t round) const {
  const base::Duration left = deadlineAt - opts_.clock->Steady();
  if (left <= base::Duration::zero()) return false;
  // The wait is cut to the time left: in round 4 with 3 seconds to go it sleeps 3 and not 8. The
  // test after it then finds the deadline reached, so no further poll starts.
  if (base::SleepFor(ctx, *opts_.clock, std::min(checkoutPollDelay(round), left))) return false;
  return !ctx.Done() && opts_.clock->Steady() < deadlineAt;
}

// ---- Status ----

std::optional<CheckoutStatusOutput> Commerce::currentCheckoutStatus() {
  std::lock_guard lock(mu_);
  if (!current_ || expireRestoredCheckoutLocked()) return std::nullopt;
  // The page needs a number to dismiss or await this very attempt, so one is given no later than
  // the first status it sees.
  assignAttemptLocked(*current_);
  return statusLocked(*current_, nullptr);
}

base::Result<CheckoutStatusOutput> Commerce::GetCheckoutStatus(const base::Context&) {
  auto s = currentCheckoutStatus();
  return s ? *s : idle();
}

base::Error Commerce::DismissCheckout(const base::Context&) {
  clearCheckout();
  return {};
}

// A number that no longer matches changes nothing and still succeeds, so a dismissal from an old
// page cannot remove a newer checkout.
base::Error Commerce::DismissCheckoutAttempt(const base::Context&, uint64_t attempt) {
  std::lock_guard lock(mu_);
  if (attempt != 0 && current_ && current_->Attempt == attempt) replaceCheckoutLocked(nullptr);
  return {};
}

void Commerce::clearCheckout() {
  std::lock_guard lock(mu_);
  replaceCheckoutLocked(nullptr);
}

// ---- Snapshot refresh ----

base::Result<UserProfileOutput> Commerce::refreshCheckoutSnapshot(const base::Context& ctx, CheckoutRefresh* refresh) {
  // The profile is the one part that must arrive. Traffic and server failures further down are
  // logged and the refresh goes on.
  ProfileRead read = getUserProfile(ctx, refresh);
  if (read.err) return base::Fail(read.err);
  std::optional<TrafficStateRead> traffic;
  if (opts_.refreshTraffic) traffic = opts_.refreshTraffic(ctx, refresh);
  // The attempt may have been replaced during the requests; its results are then refused before
  // the servers are fetched.
  if (!checkoutRefreshCurrent(refresh)) return base::Fail(stale());
  if (traffic) {
    if (traffic->err) {
      log("entitlement refresh traffic-state failed: " + traffic->err.Text());
    } else if (refresh) {
      refresh->traffic = traffic->out;
    }
  }
  if (opts_.refreshServers) {
    if (base::Error e = opts_.refreshServers(ctx, refresh)) log("entitlement refresh grouped failed: " + e.Text());
  }
  const auth::SessionState st = opts_.sessionState ? opts_.sessionState() : auth::SessionState{};
  // When available, sessionState gives the session and the generation in one reading, so the two
  // cannot come from either side of an account change.
  const uint64_t g = opts_.sessionState ? st.generation : generation();
  const auth::Session s = opts_.sessionState ? st.session : session();
  // The profile must belong to the account signed in now. A session without a user ID is judged by
  // its generation and login alone.
  if (g != read.generation || !s.IsLoggedIn || (!s.UserID.empty() && s.UserID != read.profile.ID)) {
    return base::Fail(stale());
  }
  return read.profile;
}

base::Result<UserProfileOutput> Commerce::RefreshEntitlements(const base::Context& ctx) {
  return refreshCheckoutSnapshot(ctx, nullptr);
}

// ---- Await ----

base::Result<CheckoutStatusOutput> Commerce::AwaitCheckoutConfirmation(const base::Context& ctx) {
  return awaitCheckoutAttempt(ctx, kConfirmationDeadline, 0);
}

base::Result<CheckoutStatusOutput> Commerce::AwaitCheckoutAttemptConfirmation(const base::Context& ctx,
                                                                              uint64_t attempt) {
  // Zero means whichever checkout is current inside awaitCheckoutAttempt, so a page that asks for
  // a numbered attempt must not pass it on.
  if (attempt == 0) return base::Fail(stale());
  return awaitCheckoutAttempt(ctx, kConfirmationDeadline, attempt);
}

// Decides from a fresh profile whether this checkout has been paid. The caller holds the checkout
// mutex. The confirmed argument matters for restored records alone.
bool Commerce::paidCheckoutConfirmed(const CheckoutState& c, bool confirmed, const UserProfileOutput& profile) const {
  const base::Time t = now();
  if (c.State == CheckoutPhase::kFailed) return false;
  // A restored record knows neither its variant nor its baseline. It needs the service's
  // confirmation for its key and, besides that, a lifetime plan or a plan expiry still ahead.
  if (c.Restored) {
    if (!confirmed) return false;
    if (profile.IsLifetime) return true;
    auto at = base::ParseRFC3339(base::TrimSpace(profile.PlanExpiresAt));
    return at && !at->IsZero() && at->After(t);
  }
  if (c.Variant == base::ToWire(CheckoutVariant::kCardLifetime)) {
    return profile.PremiumAccessSource == "paid" && profile.IsLifetime;
  }
  if (!validPaidExpiry(profile, t)) return false;
  // Card subscriptions and one-time payments alike: only an entitlement that
  // is new since the checkout started confirms it, so access the account
  // already had never passes for a payment.
  auto at = base::ParseRFC3339(base::TrimSpace(profile.PremiumExpiresAt));
  // With a baseline of 1 June, an expiry of 1 June does not confirm and 1 July does. With no
  // baseline, the valid paid expiry checked above is enough.
  return at && (c.PaidExpiryBefore.IsZero() || at->After(c.PaidExpiryBefore));
}

// Picks up a success return that came in while the first poll was running. It would otherwise be
// judged by a poll made before the payment was reported. Returns false when the record is already
// confirmed or replaced.
bool Commerce::consumeLateSuccessReturn(const Record& c) {
  std::lock_guard lock(mu_);
  if (current_ != c || !c->Returned || c->ReturnResult != CheckoutReturn::kSuccess || c->State == CheckoutPhase::kConfirmed) {
    return false;
  }
  c->Returned = false;
  c->ReturnResult = CheckoutReturn::kNone;
  c->State = CheckoutPhase::kPending;
  // Marks the record busy, so clearSettledCheckout refuses a new start during the polling that
  // follows.
  c->Polling = true;
  return true;
}

// Makes one round: notes the poll under the mutex, reads the account without it, then takes it
// again and applies the result if the record is still current.
CheckoutStatusOutput Commerce::pollCheckoutOnce(const base::Context& ctx, const Record& c) {
  const bool confirmationOn = flags().StripeCheckoutConfirmationEnabled;
  CheckoutRefresh refresh;
  bool withKey = false;
  {
    std::lock_guard lock(mu_);
    if (!c || current_ != c) return idle();
    c->Attempts++;
    if (c->PollStartedAt.IsZero()) c->PollStartedAt = now();
    refresh.attempt = c;
    // The key is sent for a restored record alone; others are confirmed by comparing the profile
    // with their baseline.
    if (c->Restored && c->State == CheckoutPhase::kProcessing && confirmationOn) {
      refresh.key = c->IdempotencyKey;
      refresh.generation = generation();
      withKey = true;
    }
  }
  auto read = refreshCheckoutSnapshot(ctx, &refresh);
  // Read again because the flag may have been turned off during the request. The service's
  // confirmation then no longer counts.
  const bool stillOn = flags().StripeCheckoutConfirmationEnabled;
  bool purchased = false;
  CheckoutStatusOutput out;
  {
    std::lock_guard lock(mu_);
    // The mutex was free during the requests, so the record may have been dismissed, replaced or
    // expired. Its result must not touch whatever is current now.
    if (current_ != c || expireRestoredCheckoutLocked()) return idle();
    if (withKey && (generation() != refresh.generation || c->IdempotencyKey != refresh.key)) return idle();
    if (!read) {
      // A failed poll leaves the state as it was, so a pending checkout is still pending and the
      // loop in awaitConfirmation tries again.
      c->LastError = lastErrorText(read.error());
      return statusLocked(*c, nullptr);
    }
    const UserProfileOutput& profile = *read;
    if (!c->FunnelPurchased && paidCheckoutConfirmed(*c, refresh.paid && stillOn, profile)) {
      c->State = CheckoutPhase::kConfirmed;
      // The purchase counts once the pending file is gone, as a file left behind would revive a
      // finished checkout after a restart. If the delete fails, the record goes back to processing
      // and a later poll can confirm it again.
      if (files_.RemovePending()) {
        c->FunnelPurchased = true;
        purchased = true;
      } else {
        c->State = CheckoutPhase::kProcessing;
      }
    }
    if (c->Restored) c->LastError.clear();
    out = statusLocked(*c, &profile);
    if (c->Restored || c->State == CheckoutPhase::kFailed) {
      out.Profile = profile;
      out.Traffic = refresh.traffic;
    }
  }
  // FunnelPurchased was set under the mutex, so this event goes out once per checkout even with
  // further polls.
  if (purchased) paywall("purchase_result", c->FunnelTrigger, "purchased", c->Variant);
  return out;
}

base::Result<CheckoutStatusOutput> Commerce::awaitCheckoutAttempt(const base::Context& ctx, base::Duration deadline,
                                                                  uint64_t attempt) {
  // The same limit is kept twice: the context ends requests that are still running, and this time
  // bounds the waits between them.
  const base::SteadyTime deadlineAt = opts_.clock->Steady() + deadline;
  auto [dctx, cancel] = base::WithTimeout(ctx, deadline, *opts_.clock);
  base::ScopedCancel done(cancel);

  AttemptClaim claim = claimAttempt(attempt);
  if (claim.answer) return std::move(*claim.answer);
  const Record c = claim.c;
  if (claim.focusReturn) paywall("direct_checkout_returned", c->FunnelTrigger, "focus", c->Variant);
  // Frees the claim on each way out, or later calls would get a status without polling. A record
  // that is no longer current is left alone.
  OnExit clearFlags{[this, c] {
    std::lock_guard lock(mu_);
    if (current_ == c) {
      c->refreshing = false;
      c->Polling = false;
    }
  }};

  CheckoutStatusOutput p = pollCheckoutOnce(dctx, c);
  bool keepWaiting = claim.successReturn;
  if (consumeLateSuccessReturn(c)) {
    keepWaiting = true;
    // The first poll predates the late return, so its state is set to pending to make
    // awaitConfirmation go on polling.
    p.State = "pending";
  }
  // A settled answer takes the same path: the loop there does not run, and the answer is returned
  // after a check that the record is still current.
  if (p.State == "confirmed" || p.State == "failed") keepWaiting = true;
  if (keepWaiting) return awaitConfirmation(dctx, deadlineAt, c, p);
  return settleUnconfirmed(claim, p);
}

// Reserves the current record for one caller and takes in its return. The claim keeps a copy of
// what it found, because the fields are reset below. If answer is set, the caller returns it
// without polling.
Commerce::AttemptClaim Commerce::claimAttempt(uint64_t attempt) {
  AttemptClaim claim;
  std::lock_guard lock(mu_);
  if (attempt != 0 && (!current_ || current_->Attempt != attempt || current_->RefreshOnly)) {
    claim.answer = base::Fail(stale());
    return claim;
  }
  if (!current_ || expireRestoredCheckoutLocked()) {
    claim.answer = idle();
    return claim;
  }
  Record c = current_;
  claim.c = c;
  // Another call is already polling this record, so this one reports the present status and does
  // not start a second loop.
  if (c->refreshing) {
    claim.answer = statusLocked(*c, nullptr);
    return claim;
  }
  c->refreshing = true;
  assignAttemptLocked(*c);
  claim.revision = accountRevision_;
  claim.successReturn = c->Returned && c->ReturnResult == CheckoutReturn::kSuccess;
  claim.wasProcessing = c->State == CheckoutPhase::kProcessing;
  claim.browserFailed = c->BrowserOpenFailed && !c->Returned;
  // The user came back to the app without a return from the browser. This is reported once, as a
  // focus return, for an opened checkout whose return has not been seen.
  if (!claim.successReturn && !claim.wasProcessing && !claim.browserFailed && c->State == CheckoutPhase::kPending &&
      !c->SessionID.empty() && !c->FunnelReturned) {
    claim.focusReturn = true;
    c->FunnelReturned = true;
  }
  // Taking in the return keeps it from being handled twice. A cancel on a pending checkout is left
  // in place.
  if (!(c->State == CheckoutPhase::kPending && c->ReturnResult == CheckoutReturn::kCancel)) {
    c->Returned = false;
    c->ReturnResult = CheckoutReturn::kNone;
  }
  if (claim.successReturn) {
    // A success return moves even a processing record back to pending, the state in which
    // awaitConfirmation keeps polling.
    c->State = CheckoutPhase::kPending;
    c->Polling = true;
  }
  return claim;
}

// Polls until the state leaves pending or the time is up. The caller has already made the first
// poll, so each round here waits first: 1 second, then 2, then 3.
base::Result<CheckoutStatusOutput> Commerce::awaitConfirmation(const base::Context& dctx, base::SteadyTime deadlineAt,
                                                               const Record& c, CheckoutStatusOutput p) {
  for (size_t round = 0; p.State == "pending" && !dctx.Done(); ++round) {
    if (!waitRound(dctx, deadlineAt, round)) break;
    p = pollCheckoutOnce(dctx, c);
  }
  bool timedOut = false;
  CheckoutStatusOutput out;
  {
    std::lock_guard lock(mu_);
    if (current_ != c) return base::Fail(stale());
    if (p.State != "pending") return p;
    if (c->State == CheckoutPhase::kPending) {
      // Running out of time is not a failure. The record stays as processing, so a later call can
      // still confirm a payment that was slow to arrive.
      c->State = CheckoutPhase::kProcessing;
      if (c->FunnelResult.empty() && !c->FunnelPurchased) {
        c->FunnelResult = "pending_timeout";
        timedOut = true;
      }
    }
    out = statusLocked(*c, nullptr);
  }
  if (timedOut) paywall("purchase_result", c->FunnelTrigger, "pending_timeout", c->Variant);
  return out;
}

// Handles a poll that neither confirmed nor followed a success return. Depending on what the claim
// saw, the record is kept or the purchase counts as abandoned.
base::Result<CheckoutStatusOutput> Commerce::settleUnconfirmed(const AttemptClaim& claim,
                                                               const CheckoutStatusOutput& p) {
  const Record& c = claim.c;
  bool abandoned = false;
  {
    std::lock_guard lock(mu_);
    if (current_ != c) {
      // The poll itself may have expired a restored record. If no newer attempt has been numbered
      // and the account has not changed, the answer is idle; otherwise something else took its
      // place and the answer is stale.
      if (c->Restored && c->State == CheckoutPhase::kIdle && !current_ && attemptSequence_ == c->Attempt &&
          accountRevision_ == claim.revision) {
        return idle();
      }
      return base::Fail(stale());
    }
    // A processing checkout may still be paid, and one whose browser did not open may still be
    // opened by its URL, so neither is dropped.
    if (claim.wasProcessing || claim.browserFailed || p.State == "processing") return p;
    if (c->FunnelResult.empty() && !c->FunnelPurchased) {
      c->FunnelResult = "not_completed";
      abandoned = true;
    }
    replaceCheckoutLocked(nullptr);
  }
  if (abandoned) paywall("purchase_result", c->FunnelTrigger, "not_completed", c->Variant);
  log("checkout not completed; back to idle");
  CheckoutStatusOutput out;
  out.Abandoned = true;
  return out;
}

// ---- Entitlement check ----

base::Result<std::optional<CheckoutEntitlementsOutput>> Commerce::CheckCheckoutEntitlements(const base::Context& ctx,
                                                                                           uint64_t attempt) {
  return checkCheckoutEntitlements(ctx, attempt, kConfirmationDeadline);
}

base::Result<std::optional<CheckoutEntitlementsOutput>> Commerce::checkCheckoutEntitlements(const base::Context& ctx,
                                                                                           uint64_t attempt,
                                                                                           base::Duration deadline) {
  Record c;
  std::shared_ptr<CheckoutEntitlementCheck> check;
  base::Context cctx;
  base::SteadyTime deadlineAt{};
  {
    const uint64_t g = generation();
    std::lock_guard lock(mu_);
    c = current_;
    // The state, session ID and generation are tested again here, since the record or the account
    // may have changed after the return was noted.
    if (attempt == 0 || !c || c->Attempt != attempt || c->SessionID.empty() ||
        (c->State != CheckoutPhase::kPending && c->State != CheckoutPhase::kProcessing) || !c->EntitlementCheck ||
        c->EntitlementCheck->generation != g) {
      return base::Fail(stale());
    }
    check = c->EntitlementCheck;
    // An empty result without an error tells a repeated call that another one is already doing
    // this check.
    if (check->started) return std::optional<CheckoutEntitlementsOutput>{};
    deadlineAt = opts_.clock->Steady() + deadline;
    auto [timed, cancel] = base::WithTimeout(ctx, deadline, *opts_.clock);
    cctx = api::WithExpectedGeneration(timed, check->generation);
    check->started = true;
    // Stored on the check so that setCheckoutInMemoryLocked can end this loop when the record is
    // replaced. It is set under the same lock as started, so no replacement can slip in between.
    check->cancel = cancel;
  }
  // Takes the cancel function out under the mutex and calls it after the unlock. If the record was
  // replaced meanwhile, the context is already canceled and calling it again does no harm.
  OnExit stop{[this, check] {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(check->cancel);
      check->cancel = nullptr;
    }
    if (cancel) cancel();
  }};
  for (size_t round = 0; !cctx.Done(); ++round) {
    auto read = readCheckoutEntitlements(cctx, c, check);
    if (read && *read) return std::optional<CheckoutEntitlementsOutput>(CheckoutEntitlementsOutput{**read, check->generation});
    // A stale answer ends the check, since the account or the checkout is no longer the one asked
    // about. Other errors are tried again after the wait.
    if (!read && isStale(read.error())) return base::Fail(wrap(read.error()));
    if (!waitRound(cctx, deadlineAt, round)) break;
  }
  return std::optional<CheckoutEntitlementsOutput>{};
}

// Reads the account for a check and publishes it once it shows paid or lifetime access. An empty
// result means there is none yet and the caller should poll again.
base::Result<std::optional<UserProfileOutput>> Commerce::readCheckoutEntitlements(
    const base::Context& ctx, const Record& c, const std::shared_ptr<CheckoutEntitlementCheck>& check) {
  if (!opts_.fetchProfile) return base::Fail(base::Error::New("not available"));
  auto answer = opts_.fetchProfile(ctx);
  if (!answer) return base::Fail(answer.error());
  UserProfileOutput profile = userProfileOutput(*answer, now());
  if (profile.ID != check->userID) return base::Fail(apirecords::ErrStaleResponse);
  std::optional<apirecords::TrafficState> traffic;
  if (opts_.fetchTrafficState) {
    // Traffic and servers are extras: if either request fails, it is left out and the profile
    // still counts.
    if (auto t = opts_.fetchTrafficState(ctx)) traffic = std::move(*t);
  }
  std::optional<apirecords::GroupedServersResponse> servers;
  if (opts_.fetchGroupedServers) {
    if (auto s = opts_.fetchGroupedServers(ctx)) servers = std::move(*s);
  }
  if (!validPaidExpiry(profile, now()) && !profile.IsLifetime) return std::optional<UserProfileOutput>{};
  bool applied = false;
  applyFor(check->generation, [&] {
    std::lock_guard lock(mu_);
    // The requests ran without the mutex, so the record, its state and the signed-in user are all
    // tested again before anything is published.
    if (ctx.Done() || current_ != c || !canCheckEntitlements(*c)) return;
    const auth::Session s = session();
    if (!s.IsLoggedIn || s.UserID != check->userID || s.IsGuest != check->isGuest) return;
    // If the separate traffic request gave nothing, the traffic state that came with the profile
    // answer is used.
    publishUserProfile(profile, traffic ? traffic : answer->TrafficState);
    if (servers && opts_.storeServerSnapshot) opts_.storeServerSnapshot(*servers);
    applied = true;
  });
  // Covers both a block that did not run and one that returned early; the caller then stops
  // polling.
  if (!applied) return base::Fail(apirecords::ErrStaleResponse);
  return std::optional<UserProfileOutput>(std::move(profile));
}

}  // namespace tavro::desktop
