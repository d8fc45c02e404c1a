// The thin layer between the account operations and the authentication
// endpoints: device identifier, one call, then the answer is stored.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth/auth_api.h"
#include "auth/session_store.h"
#include "base/seams.h"

namespace tavro::auth {

using base::DeviceIDProvider;

// authService must be set, because the request methods call it without a check.
struct LoginManagerOptions {
  std::shared_ptr<AuthService> authService;
  SessionStore sessionStore;
  DeviceIDProvider deviceIDProvider;  // absent: the host's stable identifier
  std::string appVersion;
};

// Keeps no session in memory; what it knows lies in the store. It has no lock either:
// SessionCoordinator makes the calls that save a login while holding its lifecycle lock.
class LoginManager {
 public:
  explicit LoginManager(LoginManagerOptions opts);

  base::Result<Session> RegisterGuest(const base::Context& ctx) const;
  base::Result<OTPCodeResponse> RequestCode(const base::Context& ctx, const std::string& email) const;
  base::Result<OTPCodeResponse> ResendCode(const base::Context& ctx, const std::string& email) const;
  base::Result<Session> VerifyCode(const base::Context& ctx, const std::string& email, const std::string& code) const;
  base::Result<Session> RenewSession(const base::Context& ctx) const;
  // Restoring, logging out and the last e-mail work on the store alone, with no request to the
  // service, so a logout here removes just the local copy.
  base::Result<Session> Restore(const base::Context& ctx) const { return sessionStore_.Load(ctx); }
  base::Error Logout(const base::Context& ctx) const { return sessionStore_.Clear(ctx); }
  std::string LastEmail() const { return sessionStore_.LastEmail(); }
  base::Error ClearLastEmail() const { return sessionStore_.ClearLastEmail(); }

  const SessionStore& Store() const { return sessionStore_; }

 private:
  // An identifier from the provider comes back trimmed and non-empty; otherwise the operation
  // fails before a request is made.
  base::Result<std::string> deviceID(const base::Context& ctx) const;

  std::shared_ptr<AuthService> authService_;
  SessionStore sessionStore_;
  DeviceIDProvider deviceIDProvider_;
  std::string appVersion_;
};

}  // namespace tavro::auth
