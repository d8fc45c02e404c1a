// One typed operation per endpoint of the control-plane API, grouped into
// service objects around the one shared Client. Each operation fixes the
// method, path, query, body, token need, own headers and time limit, and the
// record the reply decodes into; everything else is the request frame's.
//
// A service object may hold no client (has_client() is false); its operations
// then fail with ErrNoClient and send nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "apirecords/records_account.h"
#include "apirecords/records_commerce.h"
#include "apirecords/records_config.h"
#include "apirecords/records_reports.h"
#include "apirecords/records_servers.h"

namespace tavro::api {

extern const Error ErrNoClient;

// Request bodies of single endpoints.
struct DeviceRegisterRequest {
  std::string DeviceID, Platform, Product, AppVersion, DeviceModel, OSVersion;
  static constexpr auto JsonFields() {
    using T = DeviceRegisterRequest;
    constexpr auto E = json::Omit::kEmpty;
    return std::make_tuple(json::F("device_id", &T::DeviceID), json::F("platform", &T::Platform, E),
                           json::F("product", &T::Product, E), json::F("app_version", &T::AppVersion, E),
                           json::F("device_model", &T::DeviceModel, E), json::F("os_version", &T::OSVersion, E));
  }
};

struct OTPRequestCodeRequest {
  std::string Email, Purpose, Platform, DeviceID;
  static constexpr auto JsonFields() {
    using T = OTPRequestCodeRequest;
    return std::make_tuple(json::F("email", &T::Email), json::F("purpose", &T::Purpose),
                           json::F("platform", &T::Platform), json::F("device_id", &T::DeviceID));
  }
};

struct OTPVerifyCodeRequest {
  std::string Email, Code, Platform, DeviceID, AppVersion;
  static constexpr auto JsonFields() {
    using T = OTPVerifyCodeRequest;
    return std::make_tuple(json::F("email", &T::Email), json::F("code", &T::Code), json::F("platform", &T::Platform),
                           json::F("device_id", &T::DeviceID), json::F("app_version", &T::AppVersion));
  }
};

struct SessionRenewRequest {
  std::string DeviceID;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("device_id", &SessionRenewRequest::DeviceID)); }
};

struct PromoRedeemRequest {
  std::string Code;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("code", &PromoRedeemRequest::Code)); }
};

struct ReferralBindRequest {
  std::string ReferralCode;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("referral_code", &ReferralBindRequest::ReferralCode));
  }
};

struct ReferralClaimRequest {
  int64_t MilestoneCount = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("milestone_count", &ReferralClaimRequest::MilestoneCount));
  }
};

struct StripeCreateSessionRequest {
  std::string PlanID, SuccessURL, CancelURL;
  static constexpr auto JsonFields() {
    using T = StripeCreateSessionRequest;
    return std::make_tuple(json::F("plan_id", &T::PlanID), json::F("success_url", &T::SuccessURL),
                           json::F("cancel_url", &T::CancelURL));
  }
};

struct StripeDirectSessionRequest {
  std::string PlanID, CheckoutVariant;
  static constexpr auto JsonFields() {
    using T = StripeDirectSessionRequest;
    return std::make_tuple(json::F("plan_id", &T::PlanID), json::F("checkout_variant", &T::CheckoutVariant));
  }
};

struct UpdatePasswordRequest {
  std::string Password;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("password", &UpdatePasswordRequest::Password)); }
};

struct WelcomeGiftAckRequest {
  std::string CampaignID;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("campaign_id", &WelcomeGiftAckRequest::CampaignID));
  }
};

struct DeviceRenameRequest {
  std::string Name;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("name", &DeviceRenameRequest::Name)); }
};

// The profile read that confirms a direct checkout.
struct CheckoutProfile {
  apirecords::ProfileResponse Profile;
  bool Paid = false;
};

class ServiceBase {
 public:
  ServiceBase() = default;
  explicit ServiceBase(std::shared_ptr<Client> c) : client_(std::move(c)) {}
  bool has_client() const { return client_ != nullptr; }
  const std::shared_ptr<Client>& client() const { return client_; }

 protected:
  std::shared_ptr<Client> client_;
};

class ConfigService : public ServiceBase {
 public:
  ConfigService() = default;
  ConfigService(std::shared_ptr<Client> c, ClientIdentity id) : ServiceBase(std::move(c)), identity_(std::move(id)) {}
  Result<apirecords::AppConfigResponse> FetchAppConfig(const Context& ctx, const std::string& build) const;

 private:
  ClientIdentity identity_;
};
ConfigService NewConfigService(std::shared_ptr<Client> c, ClientIdentity id);

class AuthService : public ServiceBase {
 public:
  AuthService() = default;
  AuthService(std::shared_ptr<Client> c, ClientIdentity id) : ServiceBase(std::move(c)), identity_(std::move(id)) {}
  Result<apirecords::LoginResponse> RegisterDevice(const Context& ctx, const std::string& deviceID) const;
  Result<apirecords::OTPCodeResponse> RequestCode(const Context& ctx, const std::string& email, const std::string& deviceID) const;
  Result<apirecords::OTPCodeResponse> ResendCode(const Context& ctx, const std::string& email, const std::string& deviceID) const;
  Result<apirecords::LoginResponse> RenewSession(const Context& ctx, const std::string& deviceID) const;
  Result<apirecords::LoginResponse> VerifyCode(const Context& ctx, const std::string& email, const std::string& code,
                                   const std::string& deviceID, const std::string& appVersion,
                                   const std::string& guestToken) const;

 private:
  ClientIdentity identity_;
};
AuthService NewAuthService(std::shared_ptr<Client> c, ClientIdentity id);

class ConnectionService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
  Result<apirecords::ConnectResponse> ReportConnect(const Context& ctx, const apirecords::ConnectRequest& req) const;
  Result<apirecords::DisconnectResponse> ReportDisconnect(const Context& ctx, const apirecords::DisconnectRequest& req) const;
  Result<apirecords::NodeProbeResponse> ReportNodeProbe(const Context& ctx, const apirecords::NodeProbeRequest& req) const;
  Error ReportNodeObservation(const Context& ctx, const apirecords::NodeObservationRequest& req) const;
  Error ReportActivity(const Context& ctx, const apirecords::ActivityRequest& req) const;
};

class ServerService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
  Result<std::vector<apirecords::ServerInfo>> FetchServers(const Context& ctx) const;
  Result<apirecords::GroupedServersResponse> FetchGroupedServers(const Context& ctx) const;
  Result<apirecords::ServerInfo> FetchConfig(const Context& ctx, const std::string& nodeID) const;
};

class TrafficService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
  Result<apirecords::TrafficState> FetchTrafficState(const Context& ctx) const;
};

class RoutingService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
  Result<apirecords::RoutingTemplatesResponse> FetchTemplatesResponse(const Context& ctx) const;
  Result<std::vector<apirecords::RoutingTemplateDTO>> FetchTemplates(const Context& ctx) const;
};

class EngagementService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
  Result<apirecords::ClientMessagesPageResponse> FetchMessages(const Context& ctx, const std::string& cursor, int64_t limit) const;
  Result<apirecords::ClientMessage> FetchMessage(const Context& ctx, const std::string& messageID) const;
  Result<apirecords::MessageActionResponse> MarkMessageRead(const Context& ctx, const std::string& messageID) const;
  Result<apirecords::MessageActionResponse> MarkAllMessagesRead(const Context& ctx) const;
  Error DeleteMessage(const Context& ctx, const std::string& messageID) const;
  Result<apirecords::PromoRedeemResponse> RedeemPromoCode(const Context& ctx, const std::string& code) const;
  Result<apirecords::ReferralStatusResponse> FetchReferralStatus(const Context& ctx) const;
  Result<apirecords::ReferralStatusResponse> BindReferral(const Context& ctx, const std::string& referralCode) const;
  Result<apirecords::ReferralStatusResponse> ClaimReferral(const Context& ctx, int64_t milestoneCount) const;
};

class PurchaseService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
  Result<std::vector<apirecords::ClientPlan>> FetchPlans(const Context& ctx) const;
  Result<std::vector<apirecords::ClientPlan>> FetchPlansFor(const Context& ctx, bool includeLifetime) const;
  Result<apirecords::StripeCreateSessionResponse> CreateStripeSession(const Context& ctx, const std::string& planID,
                                                          const std::string& successURL,
                                                          const std::string& cancelURL) const;
  Result<apirecords::StripeCreateSessionResponse> CreateDirectSession(const Context& ctx, const std::string& idempotencyKey,
                                                          const std::string& planID,
                                                          const std::string& checkoutVariant) const;
  Result<apirecords::StripePortalSessionResponse> CreatePortalSession(const Context& ctx) const;
};

class UserService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
  Error DeleteAccount(const Context& ctx) const;
  Result<apirecords::ProfileResponse> FetchProfile(const Context& ctx) const;
  Result<CheckoutProfile> FetchProfileForCheckout(const Context& ctx, const std::string& idempotencyKey) const;
  Error AckWelcomeGift(const Context& ctx, const std::string& campaignID) const;
  Error UpdatePassword(const Context& ctx, const std::string& password) const;
};

class DeviceService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
  Result<apirecords::DeviceListResponse> FetchDevices(const Context& ctx) const;
  Result<apirecords::DeviceInfo> RenameDevice(const Context& ctx, const std::string& deviceID, const std::string& name) const;
  Error RemoveDevice(const Context& ctx, const std::string& deviceID) const;
};

}  // namespace tavro::api
