#include "api/endpoints.h"
#include "api/client_steps.h"

#include <chrono>

#include "api/endpoint_call.h"
#include "apirecords/errors.h"
#include "httptransport/url.h"
#include "base/strings.h"

namespace tavro::api {

const Error ErrNoClient = Error::New("API client is not configured");

using namespace detail;

// ---------------------------------------------------------------- config

ConfigService NewConfigService(std::shared_ptr<Client> c, ClientIdentity id) {
  return ConfigService(std::move(c), std::move(id));
}

Result<apirecords::AppConfigResponse> ConfigService::FetchAppConfig(const Context& callerCtx, const std::string& build) const {
  if (!client_) return base::Fail(ErrNoClient);
  Endpoint ep = ClientAppConfig(identity_, build);
  ep = ep.WithHeader("X-Client-Channel", "direct")
           .WithHeader("X-Client-Product", identity_.Product)
           .WithHeader("X-Client-Platform", identity_.Platform)
           .WithHeader("X-Client-Version", identity_.AppVersion);
  const uint64_t gen = detail::ClientSteps::CurrentGeneration(*client_);
  if (checkExpectedGeneration(callerCtx, gen)) return base::Fail(apirecords::ErrStaleResponse);
  const Context ctx = WithExpectedGeneration(callerCtx, gen);
  auto tok = detail::ClientSteps::Token(*client_, ctx);
  if (detail::ClientSteps::CurrentGeneration(*client_) != gen) return base::Fail(apirecords::ErrStaleResponse);
  if (!tok) return base::Fail(tok.error());
  if (!tok->empty()) ep = ep.WithHeader("Authorization", "Bearer " + *tok);
  apirecords::AppConfigResponse out;
  Error err = client_->Do(ctx, ep, kGET, std::nullopt, DecodeInto(&out));
  if (detail::ClientSteps::CurrentGeneration(*client_) != gen) return base::Fail(apirecords::ErrStaleResponse);
  if (err) return base::Fail(err);
  return out;
}

// ---------------------------------------------------------------- auth

AuthService NewAuthService(std::shared_ptr<Client> c, ClientIdentity id) {
  return AuthService(std::move(c), std::move(id));
}

Result<apirecords::LoginResponse> AuthService::RegisterDevice(const Context& ctx, const std::string& deviceID) const {
  DeviceRegisterRequest r;
  r.DeviceID = deviceID;
  r.Platform = identity_.Platform;
  r.Product = identity_.Product;
  r.AppVersion = identity_.AppVersion;
  return call<apirecords::LoginResponse>(client_, ctx, open("/client/register"), kPOST, JSONBody(r));
}

Result<apirecords::OTPCodeResponse> AuthService::RequestCode(const Context& ctx, const std::string& email,
                                                 const std::string& deviceID) const {
  OTPRequestCodeRequest r{email, "login", identity_.Platform, deviceID};
  return call<apirecords::OTPCodeResponse>(client_, ctx, open("/auth/request-code"), kPOST, JSONBody(r));
}

Result<apirecords::OTPCodeResponse> AuthService::ResendCode(const Context& ctx, const std::string& email,
                                                const std::string& deviceID) const {
  OTPRequestCodeRequest r{email, "login", identity_.Platform, deviceID};
  return call<apirecords::OTPCodeResponse>(client_, ctx, open("/auth/resend-code"), kPOST, JSONBody(r));
}

Result<apirecords::LoginResponse> AuthService::RenewSession(const Context& ctx, const std::string& deviceID) const {
  return call<apirecords::LoginResponse>(client_, ctx, authed("/client/session/renew"), kPOST,
                             JSONBody(SessionRenewRequest{deviceID}));
}

Result<apirecords::LoginResponse> AuthService::VerifyCode(const Context& ctx, const std::string& email, const std::string& code,
                                              const std::string& deviceID, const std::string& appVersion,
                                              const std::string& guestToken) const {
  OTPVerifyCodeRequest r{email, code, identity_.Platform, deviceID,
                         appVersion.empty() ? identity_.AppVersion : appVersion};
  Endpoint ep = open("/auth/verify-code");
  std::string guest(base::TrimSpace(guestToken));
  if (!guest.empty()) ep = ep.WithHeader("Authorization", "Bearer " + guest);
  return call<apirecords::LoginResponse>(client_, ctx, ep, kPOST, JSONBody(r));
}

// ---------------------------------------------------------------- connection reports

Result<apirecords::ConnectResponse> ConnectionService::ReportConnect(const Context& ctx, const apirecords::ConnectRequest& req) const {
  return call<apirecords::ConnectResponse>(client_, ctx, authed("/client/connect"), kPOST, JSONBody(req));
}

Result<apirecords::DisconnectResponse> ConnectionService::ReportDisconnect(const Context& ctx, const apirecords::DisconnectRequest& req) const {
  apirecords::DisconnectRequest copy = req;
  copy.DisconnectReason = apirecords::NormalizeDisconnectReason(copy.DisconnectReason);
  copy.NetworkType = apirecords::NormalizeNetworkType(copy.NetworkType);
  return call<apirecords::DisconnectResponse>(client_, ctx, authed("/client/disconnect"), kPOST, JSONBody(copy));
}

Result<apirecords::NodeProbeResponse> ConnectionService::ReportNodeProbe(const Context& ctx, const apirecords::NodeProbeRequest& req) const {
  return call<apirecords::NodeProbeResponse>(client_, ctx, authed("/client/node-probe"), kPOST, JSONBody(req));
}

Error ConnectionService::ReportNodeObservation(const Context& ctx, const apirecords::NodeObservationRequest& req) const {
  return callDropped(client_, ctx, authed("/client/node-observations"), kPOST, JSONBody(req));
}

Error ConnectionService::ReportActivity(const Context& ctx, const apirecords::ActivityRequest& req) const {
  return callNotRead(client_, ctx, authed("/client/activity"), kPOST, JSONBody(req));
}

// ---------------------------------------------------------------- servers

Result<std::vector<apirecords::ServerInfo>> ServerService::FetchServers(const Context& ctx) const {
  auto r = call<apirecords::ServersResponse>(client_, ctx, authed("/client/servers"), kGET);
  if (!r) return base::Fail(r.error());
  return std::move(r->Servers);
}

Result<apirecords::GroupedServersResponse> ServerService::FetchGroupedServers(const Context& ctx) const {
  return call<apirecords::GroupedServersResponse>(client_, ctx, authed("/client/servers?format=grouped"), kGET);
}

Result<apirecords::ServerInfo> ServerService::FetchConfig(const Context& ctx, const std::string& nodeID) const {
  auto segment = httptransport::PathSegment("node id", nodeID);
  if (!segment) return base::Fail(segment.error());
  Endpoint ep = authed("/client/config/" + *segment).WithTimeout(std::chrono::seconds(15));
  return call<apirecords::ServerInfo>(client_, ctx, ep, kGET);
}

// ---------------------------------------------------------------- traffic

Result<apirecords::TrafficState> TrafficService::FetchTrafficState(const Context& ctx) const {
  if (!client_) return base::Fail(ErrNoClient);
  json::Value reply;
  bool got = false;
  ReplyDecoder decode = [&](std::string_view body) -> Error {
    auto v = json::Parse(body);
    if (!v) return v.error();
    if (!v->is_object() && !v->is_null()) return json::TypeError(*v, "object");
    reply = std::move(*v);
    got = true;
    return {};
  };
  if (Error e = client_->Do(ctx, authed("/client/traffic-state"), kGET, std::nullopt, decode)) return base::Fail(e);
  if (!got) return apirecords::TrafficState{};
  return apirecords::DecodeTrafficStateReply(reply);
}

// ---------------------------------------------------------------- routing

Result<apirecords::RoutingTemplatesResponse> RoutingService::FetchTemplatesResponse(const Context& ctx) const {
  return call<apirecords::RoutingTemplatesResponse>(client_, ctx, authed("/client/routing-templates"), kGET);
}

Result<std::vector<apirecords::RoutingTemplateDTO>> RoutingService::FetchTemplates(const Context& ctx) const {
  auto r = FetchTemplatesResponse(ctx);
  if (!r) return base::Fail(r.error());
  return std::move(r->Templates);
}

// ---------------------------------------------------------------- engagement

Result<apirecords::ClientMessagesPageResponse> EngagementService::FetchMessages(const Context& ctx, const std::string& cursor,
                                                                    int64_t limit) const {
  auto r = call<apirecords::ClientMessagesPageResponse>(client_, ctx, ClientMessages(cursor, limit), kGET);
  if (!r) return r;
  if (r->Messages.empty() && !r->Items.empty()) r->Messages = r->Items;
  return r;
}

Result<apirecords::ClientMessage> EngagementService::FetchMessage(const Context& ctx, const std::string& messageID) const {
  auto segment = httptransport::PathSegment("message id", messageID);
  if (!segment) return base::Fail(segment.error());
  return call<apirecords::ClientMessage>(client_, ctx, authed("/client/messages/" + *segment), kGET);
}

Result<apirecords::MessageActionResponse> EngagementService::MarkMessageRead(const Context& ctx,
                                                                 const std::string& messageID) const {
  auto segment = httptransport::PathSegment("message id", messageID);
  if (!segment) return base::Fail(segment.error());
  return call<apirecords::MessageActionResponse>(client_, ctx, authed("/client/messages/" + *segment + "/read"),
                                     kPOST);
}

Result<apirecords::MessageActionResponse> EngagementService::MarkAllMessagesRead(const Context& ctx) const {
  return call<apirecords::MessageActionResponse>(client_, ctx, authed("/client/messages/read-all"), kPOST);
}

Error EngagementService::DeleteMessage(const Context& ctx, const std::string& messageID) const {
  auto segment = httptransport::PathSegment("message id", messageID);
  if (!segment) return segment.error();
  return callDropped(client_, ctx, authed("/client/messages/" + *segment), kDELETE);
}

Result<apirecords::PromoRedeemResponse> EngagementService::RedeemPromoCode(const Context& ctx, const std::string& code) const {
  return call<apirecords::PromoRedeemResponse>(client_, ctx, authed("/client/promo/redeem"), kPOST,
                                   JSONBody(PromoRedeemRequest{code}));
}

Result<apirecords::ReferralStatusResponse> EngagementService::FetchReferralStatus(const Context& ctx) const {
  return call<apirecords::ReferralStatusResponse>(client_, ctx, authed("/client/referral/status"), kGET);
}

Result<apirecords::ReferralStatusResponse> EngagementService::BindReferral(const Context& ctx,
                                                               const std::string& referralCode) const {
  return call<apirecords::ReferralStatusResponse>(client_, ctx, authed("/client/referral/bind"), kPOST,
                                      JSONBody(ReferralBindRequest{referralCode}));
}

Result<apirecords::ReferralStatusResponse> EngagementService::ClaimReferral(const Context& ctx, int64_t milestoneCount) const {
  return call<apirecords::ReferralStatusResponse>(client_, ctx, authed("/client/referral/claim"), kPOST,
                                      JSONBody(ReferralClaimRequest{milestoneCount}));
}

// ---------------------------------------------------------------- purchase

Result<std::vector<apirecords::ClientPlan>> PurchaseService::FetchPlans(const Context& ctx) const {
  return FetchPlansFor(ctx, false);
}

Result<std::vector<apirecords::ClientPlan>> PurchaseService::FetchPlansFor(const Context& ctx, bool includeLifetime) const {
  auto r = call<apirecords::ClientPlansResponse>(
      client_, ctx, authed(includeLifetime ? "/client/plans?include_lifetime=1" : "/client/plans"), kGET);
  if (!r) return base::Fail(r.error());
  return std::move(r->Plans);
}

Result<apirecords::StripeCreateSessionResponse> PurchaseService::CreateStripeSession(const Context& ctx, const std::string& planID,
                                                                         const std::string& successURL,
                                                                         const std::string& cancelURL) const {
  return call<apirecords::StripeCreateSessionResponse>(client_, ctx, authed("/client/purchase/stripe/create-session"), kPOST,
                                           JSONBody(StripeCreateSessionRequest{planID, successURL, cancelURL}));
}

Result<apirecords::StripeCreateSessionResponse> PurchaseService::CreateDirectSession(const Context& ctx,
                                                                         const std::string& idempotencyKey,
                                                                         const std::string& planID,
                                                                         const std::string& checkoutVariant) const {
  Endpoint ep = authed("/client/purchase/stripe/direct-session").WithHeader("Idempotency-Key", idempotencyKey);
  return call<apirecords::StripeCreateSessionResponse>(client_, ctx, ep, kPOST,
                                           JSONBody(StripeDirectSessionRequest{planID, checkoutVariant}));
}

Result<apirecords::StripePortalSessionResponse> PurchaseService::CreatePortalSession(const Context& ctx) const {
  return call<apirecords::StripePortalSessionResponse>(client_, ctx, authed("/client/purchase/stripe/portal-session"), kPOST,
                                           json::Value::object());
}

// ---------------------------------------------------------------- user

Error UserService::DeleteAccount(const Context& ctx) const {
  return callDropped<apirecords::EmptyResponse>(client_, ctx, authed("/user/profile"), kDELETE);
}

Result<apirecords::ProfileResponse> UserService::FetchProfile(const Context& ctx) const {
  return call<apirecords::ProfileResponse>(client_, ctx, authed("/user/profile"), kGET);
}

Result<CheckoutProfile> UserService::FetchProfileForCheckout(const Context& ctx,
                                                             const std::string& idempotencyKey) const {
  if (!client_) return base::Fail(ErrNoClient);
  const ClientIdentity& id = client_->identity();
  if (idempotencyKey.empty() || id.Product != "tavro" || (id.Platform != "windows" && id.Platform != "linux")) {
    auto p = FetchProfile(ctx);
    if (!p) return base::Fail(p.error());
    return CheckoutProfile{std::move(*p), false};
  }
  Endpoint ep = authed("/user/profile").WithHeader("Idempotency-Key", idempotencyKey);
  ep.noReplay = true;
  CheckoutProfile out;
  ReplyDecoder decode = [&](std::string_view body) -> Error {
    auto v = json::Parse(body);
    if (!v) return v.error();
    if (Error e = json::DecodeValue(*v, out.Profile)) return e;
    if (const json::Value* paid = json::FindMember(*v, "stripe_checkout_paid")) {
      bool b = false;
      if (Error e = json::DecodeValue(*paid, b)) return json::AtMember("stripe_checkout_paid", e);
      out.Paid = b;
    }
    return {};
  };
  if (Error e = client_->Do(ctx, ep, kGET, std::nullopt, decode)) return base::Fail(e);
  return out;
}

Error UserService::AckWelcomeGift(const Context& ctx, const std::string& campaignID) const {
  return callNotRead(client_, ctx, authed("/client/welcome-gift/ack"), kPOST,
                     JSONBody(WelcomeGiftAckRequest{campaignID}));
}

Error UserService::UpdatePassword(const Context& ctx, const std::string& password) const {
  return callDropped(client_, ctx, authed("/user/profile"), kPUT, JSONBody(UpdatePasswordRequest{password}));
}

// ---------------------------------------------------------------- devices

Result<apirecords::DeviceListResponse> DeviceService::FetchDevices(const Context& ctx) const {
  return call<apirecords::DeviceListResponse>(client_, ctx, authed("/client/devices"), kGET);
}

Result<apirecords::DeviceInfo> DeviceService::RenameDevice(const Context& ctx, const std::string& deviceID,
                                               const std::string& name) const {
  auto segment = httptransport::PathSegment("device id", deviceID);
  if (!segment) return base::Fail(segment.error());
  return call<apirecords::DeviceInfo>(client_, ctx, authed("/client/devices/" + *segment), kPUT,
                          JSONBody(DeviceRenameRequest{name}));
}

Error DeviceService::RemoveDevice(const Context& ctx, const std::string& deviceID) const {
  auto segment = httptransport::PathSegment("device id", deviceID);
  if (!segment) return segment.error();
  return callDropped(client_, ctx, authed("/client/devices/" + *segment), kDELETE);
}

}  // namespace tavro::api
