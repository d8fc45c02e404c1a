// What the account layer needs from the service's authentication endpoints:
// the login answer, the code answer, the calls, and how their failures read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tavro::auth {

struct UserInfo {
  std::string ID;
  std::string Email;
  std::optional<bool> IsGuest;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::make_tuple(F("id", &UserInfo::ID), F("email", &UserInfo::Email, Omit::kEmpty),
                           F("is_guest", &UserInfo::IsGuest, Omit::kEmpty));
  }
};

struct DeviceInfo {
  std::string ID;
  std::string DeviceID;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::make_tuple(F("id", &DeviceInfo::ID), F("device_id", &DeviceInfo::DeviceID, Omit::kEmpty));
  }
};

struct LoginResponse {
  std::string Token;
  std::optional<UserInfo> User;
  std::optional<DeviceInfo> Device;
  std::string MergeStatus;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::make_tuple(F("token", &LoginResponse::Token), F("user", &LoginResponse::User, Omit::kEmpty),
                           F("device", &LoginResponse::Device, Omit::kEmpty),
                           F("merge_status", &LoginResponse::MergeStatus, Omit::kEmpty));
  }
};

struct OTPCodeResponse {
  std::string Message;
  int64_t ResendAfter = 0;
  int64_t ExpiresAt = 0;
  std::string DeliveryTarget;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::make_tuple(F("message", &OTPCodeResponse::Message, Omit::kEmpty),
                           F("resend_after", &OTPCodeResponse::ResendAfter, Omit::kEmpty),
                           F("expires_at", &OTPCodeResponse::ExpiresAt, Omit::kEmpty),
                           F("delivery_target", &OTPCodeResponse::DeliveryTarget, Omit::kEmpty));
  }
};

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

// "response belongs to a previous session": a reply requested under an older
// session generation.
extern const base::Error ErrStaleResponse;
// "no local token": the call needs the bearer token and none is stored.
extern const base::Error ErrNoLocalToken;
// "unauthorized": wrapped around every 401 answer.
extern const base::Error ErrUnauthorized;

// The service's answer to a failed call, carried as the error's payload.
struct ServiceFailure {
  int Status = 0;
  std::string ErrorText;  // the body's "error"
  std::string Code;       // the body's "code"
  // The body was the service's JSON error (it named an error or a code).
  bool HasBusinessCode() const { return !Code.empty() || !ErrorText.empty(); }
};

// An error for a failed call answered by the service (401 answers also wrap
// ErrUnauthorized).
base::Error ServiceError(int status, std::string errorText, std::string code = "");

// The kinds of failure the session layer branches on.
bool IsSessionInvalid(const base::Error& err);
bool IsEmailLoginRequired(const base::Error& err);
bool IsSessionRenewNotAllowed(const base::Error& err);
// A 404 from the service itself: renewal is not offered. A 404 without the
// service's JSON error (a front door, a proxy, a captive portal) is not.
bool IsSessionRenewUnavailable(const base::Error& err);
bool IsAuthHeaderRequired(const base::Error& err);
// The service did not answer (transport failure, time-out, cancellation).
bool IsNetworkError(const base::Error& err);

}  // namespace tavro::auth
