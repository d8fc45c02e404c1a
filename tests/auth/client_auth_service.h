// The authentication endpoints over the API client's request frame, for
// tests that run the account layer against the stand-in service.
#pragma once

#include <memory>

#include "api/client.h"
#include "auth/auth_api.h"
#include "base/strings.h"

namespace tavro::test {

class ClientAuthService : public auth::AuthService {
 public:
  explicit ClientAuthService(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}

  base::Result<auth::LoginResponse> RegisterDevice(const base::Context& ctx, const std::string& deviceID) override {
    const auto& id = client_->identity();
    json::Value body{
        {"device_id", deviceID}, {"platform", id.Platform}, {"product", id.Product}, {"app_version", id.AppVersion}};
    return login(ctx, endpoint("/client/register", false), body);
  }
  base::Result<auth::OTPCodeResponse> RequestCode(const base::Context& ctx, const std::string& email,
                                                  const std::string& deviceID) override {
    return code(ctx, "/auth/request-code", email, deviceID);
  }
  base::Result<auth::OTPCodeResponse> ResendCode(const base::Context& ctx, const std::string& email,
                                                 const std::string& deviceID) override {
    return code(ctx, "/auth/resend-code", email, deviceID);
  }
  base::Result<auth::LoginResponse> RenewSession(const base::Context& ctx, const std::string& deviceID) override {
    return login(ctx, endpoint("/client/session/renew", true), json::Value{{"device_id", deviceID}});
  }
  base::Result<auth::LoginResponse> VerifyCode(const base::Context& ctx, const std::string& email,
                                               const std::string& code, const std::string& deviceID,
                                               const std::string& appVersion, const std::string& guestToken) override {
    api::Endpoint ep = endpoint("/auth/verify-code", false);
    const std::string token(base::TrimSpace(guestToken));
    if (!token.empty()) ep = ep.WithHeader("Authorization", "Bearer " + token);
    json::Value body{{"email", email},
                     {"code", code},
                     {"platform", client_->identity().Platform},
                     {"device_id", deviceID},
                     {"app_version", appVersion.empty() ? client_->identity().AppVersion : appVersion}};
    return login(ctx, ep, body);
  }

 private:
  static api::Endpoint endpoint(const std::string& path, bool auth) {
    api::Endpoint ep;
    ep.Path = path;
    ep.RequiresAuth = auth;
    return ep;
  }
  base::Result<auth::LoginResponse> login(const base::Context& ctx, const api::Endpoint& ep, const json::Value& body) {
    auth::LoginResponse out;
    if (base::Error e = client_->Do(ctx, ep, api::kPOST, body, api::DecodeInto(&out))) return base::Fail(e);
    return out;
  }
  base::Result<auth::OTPCodeResponse> code(const base::Context& ctx, const std::string& path, const std::string& email,
                                           const std::string& deviceID) {
    auth::OTPCodeResponse out;
    json::Value body{
        {"email", email}, {"purpose", "login"}, {"platform", client_->identity().Platform}, {"device_id", deviceID}};
    if (base::Error e = client_->Do(ctx, endpoint(path, false), api::kPOST, body, api::DecodeInto(&out)))
      return base::Fail(e);
    return out;
  }

  std::shared_ptr<api::Client> client_;
};

}  // namespace tavro::test
