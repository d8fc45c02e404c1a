/*
 * Runs guest registration, code requests, sign-in and renewal as short chains: resolve the device
 * identifier, check the input, call the service once, and pass a login answer to the session
 * store. A failing step ends the chain with its error, so no login is stored unless the service
 * answered. No lock is taken here; ordering concurrent operations is the caller's part.
 */
#include "auth/login_manager.h"

#include "auth/device_id.h"
#include "base/strings.h"

namespace tavro::auth {

using base::Error;
using base::Result;

namespace {
const Error ErrEmailRequired = Error::New("email is required");
const Error ErrCodeRequired = Error::New("code is required");
}  // namespace

LoginManager::LoginManager(LoginManagerOptions opts)
    : authService_(std::move(opts.authService)),
      sessionStore_(std::move(opts.sessionStore)),
      deviceIDProvider_(std::move(opts.deviceIDProvider)),
      appVersion_(std::move(opts.appVersion)) {}

Result<std::string> LoginManager::deviceID(const base::Context& ctx) const {
  // The empty seed falls back to the host name, so the result stays the same while that name does.
  if (!deviceIDProvider_) return StableDeviceID("");
  auto id = deviceIDProvider_(ctx);
  if (!id) return id;
  std::string trimmed(base::TrimSpace(*id));
  if (trimmed.empty()) return base::Fail(Error::New("device id is unavailable"));
  return trimmed;
}

Result<Session> LoginManager::RegisterGuest(const base::Context& ctx) const {
  auto id = deviceID(ctx);
  if (!id) return base::Fail(id.error());
  auto answer = authService_->RegisterDevice(ctx, *id);
  if (!answer) return base::Fail(answer.error());
  return sessionStore_.SaveLogin(ctx, *answer, *id, true);
}

Result<OTPCodeResponse> LoginManager::RequestCode(const base::Context& ctx, const std::string& email) const {
  // Resolved before the e-mail is checked, so when both are bad the caller sees the device error.
  auto id = deviceID(ctx);
  if (!id) return base::Fail(id.error());
  const std::string trimmed(base::TrimSpace(email));
  if (trimmed.empty()) return base::Fail(ErrEmailRequired);
  return authService_->RequestCode(ctx, trimmed, *id);
}

Result<OTPCodeResponse> LoginManager::ResendCode(const base::Context& ctx, const std::string& email) const {
  auto id = deviceID(ctx);
  if (!id) return base::Fail(id.error());
  const std::string trimmed(base::TrimSpace(email));
  if (trimmed.empty()) return base::Fail(ErrEmailRequired);
  return authService_->ResendCode(ctx, trimmed, *id);
}

Result<Session> LoginManager::VerifyCode(const base::Context& ctx, const std::string& email,
                                         const std::string& code) const {
  auto id = deviceID(ctx);
  if (!id) return base::Fail(id.error());
  const std::string e(base::TrimSpace(email));
  const std::string c(base::TrimSpace(code));
  if (e.empty()) return base::Fail(ErrEmailRequired);
  if (c.empty()) return base::Fail(ErrCodeRequired);
  std::string guestToken;
  // An unreadable guest token does not stop the sign-in; the call goes out without one.
  if (auto t = sessionStore_.GuestToken(ctx)) guestToken = *t;
  auto answer = authService_->VerifyCode(ctx, e, c, *id, appVersion_, guestToken);
  if (!answer) return base::Fail(answer.error());
  return sessionStore_.SaveLogin(ctx, *answer, *id, false);
}

Result<Session> LoginManager::RenewSession(const base::Context& ctx) const {
  auto id = deviceID(ctx);
  if (!id) return base::Fail(id.error());
  Session stored;
  // Read only for the fallback user below. A failed load leaves the defaults in place and the
  // renewal goes on.
  if (auto s = sessionStore_.Load(ctx)) stored = *s;
  auto answer = authService_->RenewSession(ctx, *id);
  if (!answer) return base::Fail(answer.error());
  // An answer that names no user keeps the stored identity: a renewal for stored user 42 is saved
  // under 42 again, with IsGuest false.
  if (!answer->User) {
    UserInfo user;
    user.ID = stored.UserID;
    user.Email = stored.UserEmail;
    user.IsGuest = false;
    answer->User = user;
  }
  return sessionStore_.SaveLogin(ctx, *answer, *id, false);
}

}  // namespace tavro::auth
