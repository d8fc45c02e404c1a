// What a failed account-bound call means for the session: renew an e-mail
// session (one request per burst), register a guest again, or ask for a
// sign-in.
#include "auth/session_coordinator.h"

namespace tavro::auth {

using base::Error;

namespace {
// Measured on the steady clock from the last renewal that was stored: a caller arriving 3 s after
// it gets kRebuilt without a request, one arriving at 5 s or later sends its own.
constexpr base::Duration kRenewReuseWindow = std::chrono::seconds(5);
}  // namespace

// Takes the generation on entry, so it notices a change during the handling itself, but not one
// that came while the failed call was still under way.
AuthAction SessionCoordinator::HandleAuthError(const base::Context& ctx, const Error& err, EndpointClass cls) {
  return HandleAuthErrorForGeneration(ctx, err, cls, Generation());
}

AuthAction SessionCoordinator::HandleAuthErrorForGeneration(const base::Context& ctx, const Error& err,
                                                            EndpointClass cls, uint64_t generation) {
  if (!err) return AuthAction::kNone;
  if (base::Is(err, ErrStaleResponse)) return AuthAction::kStale;
  // A repair calls the auth endpoints itself, so their own failures do not start another one.
  if (cls == EndpointClass::kAuth) return AuthAction::kNone;
  if (base::Is(err, ErrNoLocalToken)) return repairWithoutToken(ctx, generation);
  if (IsSessionInvalid(err)) {
    // Copied before the generation is compared, so an advance that lands between the two is caught
    // instead of acting on an outdated session.
    const Session s = Current();
    if (generation != Generation()) return AuthAction::kStale;
    if (s.HasVerifiedEmail()) {
      Deferred later;
      AuthAction action = renewEmailSession(ctx, s.PaymentBoundEmail, &later);
      // The hooks of the clear and the registration run with no lock held.
      for (auto& fn : later) fn();
      return action;
    }
    return repairWithoutToken(ctx, generation);
  }
  if (IsAuthHeaderRequired(err)) {
    // With a token stored, replacing the session would not mend the request, so this is only
    // reported. An absent hasToken_ counts as no token.
    if (hasToken_ && hasToken_()) {
      diag("401 authorization header required while a local token exists: request construction defect");
      return AuthAction::kDiagnose;
    }
    return repairWithoutToken(ctx, generation);
  }
  return AuthAction::kNone;
}

AuthAction SessionCoordinator::renewEmailSession(const base::Context& ctx, bool paymentBound, Deferred* later) {
  // Held to the end, so a burst queues here and the callers behind a successful renewal leave
  // through the reuse window.
  std::lock_guard<std::mutex> renew(renewMu_);
  uint64_t noted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (lastRenewOK_ && clock_.Steady() - *lastRenewOK_ < kRenewReuseWindow) return AuthAction::kRebuilt;
    noted = Generation();
  }
  base::Result<Session> renewed = base::Fail(Error());
  bool moved = false;
  {
    std::lock_guard<std::mutex> life(lifecycleMu_);
    // A login or clear may have finished during the wait for lifecycleMu_; renewing now would
    // write over what it stored.
    if (Generation() != noted) return AuthAction::kStale;
    renewed = login_.RenewSession(ctx);
    if (!renewed && IsNetworkError(renewed.error())) renewed = login_.RenewSession(ctx);
    std::lock_guard<std::mutex> lock(mu_);
    // Login and clearSession advance the generation under mu_ alone, without waiting for
    // lifecycleMu_, so it can move during the request. A renewal itself does not advance it, and
    // calls already sent stay current.
    moved = Generation() != noted;
    if (!moved && renewed) {
      session_ = *renewed;
      setPhaseLocked(SessionPhase::kReady);
      lastRenewOK_ = clock_.Steady();
    }
  }
  if (moved) return AuthAction::kStale;
  if (renewed) return AuthAction::kRebuilt;

  const Error err = renewed.error();
  auto clearForVerdict = [&] {
    if (Error e = clear(ctx, later)) {
      diag("session clear failed: " + e.Text());
      // The caller is told to sign in: the interface must not go on showing
      // the session as ready.
      setPhase(SessionPhase::kLoginRequired);
    }
  };
  if (IsSessionRenewNotAllowed(err) || IsSessionInvalid(err)) {
    // Block automatic guest registration before the session goes away, so no
    // concurrent caller registers a guest in between.
    {
      std::lock_guard<std::mutex> lock(mu_);
      loginRequired_ = true;
      loginReason_ = paymentBound ? LoginReason::kPaymentEmailElsewhere : LoginReason::kSessionExpired;
    }
    clearForVerdict();
    return AuthAction::kLoginRequired;
  }
  if (!IsSessionRenewUnavailable(err)) {
    diag("session renew failed without a verdict; keeping the local session");
    return AuthAction::kNone;
  }
  clearForVerdict();
  // Passes 0 because the clear has already advanced the generation, so the noted one would be
  // refused as stale.
  auto rebuilt = rebuild(ctx, 0, later);
  if (rebuilt) return AuthAction::kRebuilt;
  if (!base::Is(rebuilt.error(), ErrLoginRequired)) return AuthAction::kRebuildFailed;
  if (paymentBound) {
    std::lock_guard<std::mutex> lock(mu_);
    if (loginReason_ == LoginReason::kEmailLoginRequired) loginReason_ = LoginReason::kPaymentEmailElsewhere;
  }
  return AuthAction::kLoginRequired;
}

// An e-mail session is not replaced by a guest; it asks for a sign-in. A guest is registered
// again, and starting that moves the generation: if two calls fail under generation 7, the first
// moves it on and the second returns kStale.
AuthAction SessionCoordinator::repairWithoutToken(const base::Context& ctx, uint64_t generation) {
  const Session s = Current();
  if (generation != Generation()) return AuthAction::kStale;
  if (s.HasVerifiedEmail() || isLoginRequired()) {
    setPhase(SessionPhase::kLoginRequired);
    return AuthAction::kLoginRequired;
  }
  auto rebuilt = rebuild(ctx, generation);
  if (rebuilt) return AuthAction::kRebuilt;
  if (base::Is(rebuilt.error(), ErrStaleResponse)) return AuthAction::kStale;
  return AuthAction::kRebuildFailed;
}

}  // namespace tavro::auth
