// What the account layer needs from the service's authentication endpoints:
// the login answer, the code answer, the calls, and how their failures read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/endpoints.h"
#include "apirecords/errors.h"
#include "apirecords/records_account.h"
#include "base/context.h"
#include "base/result.h"

namespace tavro::auth {

using apirecords::DeviceInfo;
using apirecords::LoginResponse;
using apirecords::OTPCodeResponse;
using apirecords::UserInfo;

// The authentication endpoints.
class AuthService {
 public:
  virtual ~AuthService() = default;
  virtual base::Result<LoginResponse> RegisterDevice(const base::Context& ctx, const std::string& deviceID) = 0;
  virtual base::Result<OTPCodeResponse> RequestCode(const base::Context& ctx, const std::string& email,
                                                    const std::string& deviceID) = 0;
  virtual base::Result<OTPCodeResponse> ResendCode(const base::Context& ctx, const std::string& email,
                                                   const std::string& deviceID) = 0;
  virtual base::Result<LoginResponse> RenewSession(const base::Context& ctx, const std::string& deviceID) = 0;
  virtual base::Result<LoginResponse> VerifyCode(const base::Context& ctx, const std::string& email,
                                                 const std::string& code, const std::string& deviceID,
                                                 const std::string& appVersion, const std::string& guestToken) = 0;
};

// The endpoints of the API client's authentication service.
class APIAuthService : public AuthService {
 public:
  explicit APIAuthService(api::AuthService service) : service_(std::move(service)) {}
  base::Result<LoginResponse> RegisterDevice(const base::Context& ctx, const std::string& deviceID) override {
    return service_.RegisterDevice(ctx, deviceID);
  }
  base::Result<OTPCodeResponse> RequestCode(const base::Context& ctx, const std::string& email,
                                            const std::string& deviceID) override {
    return service_.RequestCode(ctx, email, deviceID);
  }
  base::Result<OTPCodeResponse> ResendCode(const base::Context& ctx, const std::string& email,
                                           const std::string& deviceID) override {
    return service_.ResendCode(ctx, email, deviceID);
  }
  base::Result<LoginResponse> RenewSession(const base::Context& ctx, const std::string& deviceID) override {
    return service_.RenewSession(ctx, deviceID);
  }
  base::Result<LoginResponse> VerifyCode(const base::Context& ctx, const std::string& email, const std::string& code,
                                         const std::string& deviceID, const std::string& appVersion,
                                         const std::string& guestToken) override {
    return service_.VerifyCode(ctx, email, code, deviceID, appVersion, guestToken);
  }

 private:
  api::AuthService service_;
};

using apirecords::ErrNoLocalToken;
using apirecords::ErrStaleResponse;
using apirecords::ErrUnauthorized;

// The kinds of failure the session layer branches on (see api/errors.h).
using apirecords::IsAuthHeaderRequired;
using apirecords::IsEmailLoginRequired;
using apirecords::IsNetworkError;
using apirecords::IsSessionInvalid;
using apirecords::IsSessionRenewNotAllowed;
// A 404 that is the service's own JSON error: renewal is not offered. A 404
// from a front door, a proxy or a captive portal (no error or code in the
// body) ends no session.
bool IsSessionRenewUnavailable(const base::Error& err);

}  // namespace tavro::auth
