// The session-aware call, the session-end reason and the page's sign-in
// operations.
#include "desktop/account/account.h"

#include "apirecords/errors.h"
#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/app_info.h"
#include "desktop/session_hooks.h"

namespace tavro::desktop {

SessionOutput sessionOutput(const auth::Session& s) {
  SessionOutput o;
  o.IsLoggedIn = s.IsLoggedIn;
  o.IsGuest = s.IsGuest;
  o.UserID = s.UserID;
  o.UserEmail = s.UserEmail;
  o.DeviceID = s.DeviceID;
  o.ServerDeviceID = s.ServerDeviceID;
  o.MergeStatus = s.MergeStatus;
  o.HasEmail = s.HasVerifiedEmail();
  return o;
}

SessionStateOutput sessionStateOutput(const auth::SessionState& s) {
  SessionStateOutput o;
  o.Phase = std::string(base::ToWire(s.phase));
  o.Session = sessionOutput(s.session);
  o.Generation = s.generation;
  o.Failures = s.failures;
  o.NextRetryAt = formatTime(s.nextRetryAt);
  o.LastError = s.lastError;
  o.LoginReason = std::string(base::ToWire(s.loginReason));
  o.LastEmail = s.lastEmail;
  return o;
}

OTPCodeOutput otpCodeOutput(const apirecords::OTPCodeResponse& r) {
  return OTPCodeOutput{r.Message, r.ResendAfter, r.ExpiresAt, r.DeliveryTarget};
}

namespace {

base::Result<SessionOutput> sessionResult(const base::Result<auth::Session>& r) {
  if (!r) return base::Fail(wrapError(r.error()));
  return sessionOutput(*r);
}

}  // namespace

Account::Account(AccountOptions options) : o_(std::move(options)) {}

base::Result<auth::Session> Account::SessionFor(const base::Context& ctx, const auth::EndpointClass& scope) {
  if (scope == auth::EndpointClass::kAuth) return o_.session->Current();
  return o_.session->EnsureSession(ctx);
}

base::Error Account::Authed(const base::Context& ctx, const auth::EndpointClass& scope, const ServiceCall& call) {
  auto logFailure = [this](const base::Error& err) {
    if (o_.logNetworkFailure) o_.logNetworkFailure(err);
  };
  if (auto s = SessionFor(ctx, scope); !s) {
    logFailure(s.error());
    return s.error();
  }
  const uint64_t generation = o_.session->Generation();
  base::Error err = call(ctx);
  if (!err) return {};

  bool guestCredentialFailure = false;
  const auth::Session current = o_.session->Current();
  if (scope != auth::EndpointClass::kAuth && !current.HasVerifiedEmail()) {
    guestCredentialFailure = apirecords::IsSessionInvalid(err) || base::Is(err, apirecords::ErrNoLocalToken) ||
                             (apirecords::IsAuthHeaderRequired(err) && !(o_.hasToken && o_.hasToken()));
  }
  logFailure(err);
  if (!guestCredentialFailure && prohibitedRecoveryError(err)) {
    recordPolicyStop(err);
    if (o_.policyStop) o_.policyStop(ctx, policyDisconnectReason(err));
  }
  // The coordinator's clear hook stops the tunnel with the reason set here.
  if (apirecords::IsSessionInvalid(err) && current.HasVerifiedEmail()) SetSessionEndReason(DisconnectReason::kSessionExpired);
  const auth::AuthAction outcome = o_.session->HandleAuthErrorForGeneration(ctx, err, scope, generation);
  SetSessionEndReason(std::nullopt);

  if (outcome == auth::AuthAction::kStale) {
    if (base::Is(err, apirecords::ErrStaleResponse)) return err;
    return apirecords::ErrStaleResponse;
  }
  if (outcome == auth::AuthAction::kRebuilt) return call(ctx);
  if (outcome == auth::AuthAction::kLoginRequired) {
    return base::JoinErrors({auth::ErrLoginRequired, err});
  }
  if (outcome == auth::AuthAction::kRebuildFailed) {
    if (guestCredentialFailure) return auth::ErrRebuildBackingOff;
    return base::JoinErrors({auth::ErrRebuildBackingOff, err});
  }
  return err;
}

void Account::recordPolicyStop(const base::Error& err) {
  if (!o_.recordDiagnostic) return;
  const AppError mapped = mapError(err);
  logging::Record r;
  r.Level = "warn";
  r.Cat = "policy";
  r.Event = "policy_stop";
  r.Fields = json::Value{{"kind", mapped.Kind}, {"status", mapped.Status}};
  o_.recordDiagnostic(r);
}

void Account::SetSessionEndReason(std::optional<DisconnectReason> reason) {
  std::lock_guard lock(endMu_);
  endReason_ = reason;
}

DisconnectReason Account::TakeSessionEndReason() {
  std::lock_guard lock(endMu_);
  const std::optional<DisconnectReason> r = endReason_;
  endReason_.reset();
  return r.value_or(DisconnectReason::kUser);
}

void Account::reportAuth(const std::string& event, const std::string& method, const base::Error& err) {
  if (o_.authResult) o_.authResult(event, method, err);
}

base::Result<SessionOutput> Account::RestoreSession(const base::Context& ctx) {
  auto s = o_.session->Restore(ctx);
  if (!s) return base::Fail(wrapError(s.error()));
  if (o_.restored) o_.restored(*s);
  return sessionOutput(*s);
}

base::Result<SessionOutput> Account::EnsureSession(const base::Context& ctx) {
  const bool before = o_.session->Current().IsLoggedIn;
  auto s = o_.session->EnsureSession(ctx);
  if (!before && (!s || s->IsGuest)) reportAuth("register_result", "guest", s ? base::Error() : s.error());
  return sessionResult(s);
}

base::Result<SessionOutput> Account::ContinueAsGuest(const base::Context& ctx) {
  auto s = o_.session->ContinueAsGuest(ctx);
  reportAuth("register_result", "guest", s ? base::Error() : s.error());
  return sessionResult(s);
}

base::Result<SessionOutput> Account::RetrySessionRepair(const base::Context& ctx) {
  return sessionResult(o_.session->RetryNow(ctx));
}

SessionStateOutput Account::SessionState() const { return sessionStateOutput(o_.session->State()); }

bool Account::TakeGuestIdentityNotice() { return o_.session->TakeGuestIdentityNotice(); }

base::Result<OTPCodeOutput> Account::RequestLoginCode(const base::Context& ctx, const std::string& email) {
  auto r = o_.login->RequestCode(ctx, email);
  if (!r) return base::Fail(wrapError(r.error()));
  return otpCodeOutput(*r);
}

base::Result<OTPCodeOutput> Account::ResendLoginCode(const base::Context& ctx, const std::string& email) {
  auto r = o_.login->ResendCode(ctx, email);
  if (!r) return base::Fail(wrapError(r.error()));
  return otpCodeOutput(*r);
}

base::Result<SessionOutput> Account::VerifyLoginCode(const base::Context& ctx, const std::string& email,
                                                     const std::string& code) {
  const bool tunnelActive = o_.tunnelActive && o_.tunnelActive(ctx);
  auto s = o_.session->Login(ctx, email, code);
  reportAuth("login_result", "email", s ? base::Error() : s.error());
  if (!s) return base::Fail(wrapError(s.error()));
  if (tunnelActive && o_.stopForAccountSwitch) {
    if (base::Error err = o_.stopForAccountSwitch(ctx); err && o_.log) {
      o_.log("account switch stop tunnel failed: " + err.Text());
    }
  }
  return sessionOutput(*s);
}

base::Error Account::ChangePassword(const base::Context& ctx, const std::string& password) {
  // A password is taken as typed; only one made of nothing but blanks is
  // refused, never trimmed into another password.
  if (base::TrimSpace(password).empty()) {
    AppError e;
    e.Kind = "validation";
    e.Message = "password must not be empty";
    return e.AsError();
  }
  return wrapError(Authed(ctx, auth::EndpointClass::kWrite, [this, &password](const base::Context& c) {
    return o_.updatePassword ? o_.updatePassword(c, password) : base::Error();
  }));
}

}  // namespace tavro::desktop
