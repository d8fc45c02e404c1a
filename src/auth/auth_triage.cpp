// What a failed account-bound call means for the session: renew an e-mail
// session (one request per burst), register a guest again, or ask for a
// sign-in.
#include "auth/session_coordinator.h"

namespace tavro::auth {

using base::Error;

namespace {
constexpr base::Duration kRenewReuseWindow = std::chrono::seconds(5);
}  // namespace

AuthAction SessionCoordinator::HandleAuthError(const base::Context& ctx, const Error& err, const EndpointClass& cls) {
  return HandleAuthErrorForGeneration(ctx, err, cls, Generation());
}

AuthAction SessionCoordinator::HandleAuthErrorForGeneration(const base::Context& ctx, const Error& err,
                                                            const EndpointClass& cls, uint64_t generation) {
  if (!err) return kActionNone;
  if (base::Is(err, ErrStaleResponse)) return kActionStale;
  if (cls == kClassAuth) return kActionNone;
  if (base::Is(err, ErrNoLocalToken)) return repairWithoutToken(ctx, generation);
  if (IsSessionInvalid(err)) {
    const Session s = Current();
    if (generation != Generation()) return kActionStale;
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
    if (hasToken_ && hasToken_()) {
      diag("401 authorization header required while a local token exists: request construction defect");
      return kActionDiagnose;
    }
    return repairWithoutToken(ctx, generation);
  }
  return kActionNone;
}

AuthAction SessionCoordinator::renewEmailSession(const base::Context& ctx, bool paymentBound, Deferred* later) {
  std::lock_guard<std::mutex> renew(renewMu_);
  uint64_t noted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (lastRenewOK_ && clock_.Steady() - *lastRenewOK_ < kRenewReuseWindow) return kActionRebuilt;
    noted = Generation();
  }
  base::Result<Session> renewed = base::Fail(Error());
  bool moved = false;
  {
    std::lock_guard<std::mutex> life(lifecycleMu_);
    if (Generation() != noted) return kActionStale;
    renewed = login_.RenewSession(ctx);
    if (!renewed && IsNetworkError(renewed.error())) renewed = login_.RenewSession(ctx);
    std::lock_guard<std::mutex> lock(mu_);
    moved = Generation() != noted;
    if (!moved && renewed) {
      session_ = *renewed;
      setPhaseLocked(kPhaseReady);
      lastRenewOK_ = clock_.Steady();
    }
  }
  if (moved) return kActionStale;
  if (renewed) return kActionRebuilt;

  const Error err = renewed.error();
  auto clearForVerdict = [&] {
    if (Error e = clear(ctx, later)) {
      diag("session clear failed: " + e.Text());
      // The caller is told to sign in: the interface must not go on showing
      // the session as ready.
      setPhase(kPhaseLoginRequired);
    }
  };
  if (IsSessionRenewNotAllowed(err) || IsSessionInvalid(err)) {
    // Block automatic guest registration before the session goes away, so no
    // concurrent caller registers a guest in between.
    {
      std::lock_guard<std::mutex> lock(mu_);
      loginRequired_ = true;
      loginReason_ = paymentBound ? kReasonPaymentEmailElsewhere : kReasonSessionExpired;
    }
    clearForVerdict();
    return kActionLoginRequired;
  }
  if (!IsSessionRenewUnavailable(err)) {
    diag("session renew failed without a verdict; keeping the local session");
    return kActionNone;
  }
  clearForVerdict();
  auto rebuilt = rebuild(ctx, 0, later);
  if (rebuilt) return kActionRebuilt;
  if (!base::Is(rebuilt.error(), ErrLoginRequired)) return kActionRebuildFailed;
  if (paymentBound) {
    std::lock_guard<std::mutex> lock(mu_);
    if (loginReason_ == kReasonEmailLoginRequired) loginReason_ = kReasonPaymentEmailElsewhere;
  }
  return kActionLoginRequired;
}

AuthAction SessionCoordinator::repairWithoutToken(const base::Context& ctx, uint64_t generation) {
  const Session s = Current();
  if (generation != Generation()) return kActionStale;
  if (s.HasVerifiedEmail() || isLoginRequired()) {
    setPhase(kPhaseLoginRequired);
    return kActionLoginRequired;
  }
  auto rebuilt = rebuild(ctx, generation);
  if (rebuilt) return kActionRebuilt;
  if (base::Is(rebuilt.error(), ErrStaleResponse)) return kActionStale;
  return kActionRebuildFailed;
}

}  // namespace tavro::auth
