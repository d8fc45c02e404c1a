// Every endpoint operation against the stand-in service: what goes on the wire
// (method, path, query, body, headers) and what comes back.
#include "api/endpoints.h"

#include <gtest/gtest.h>

#include <set>

#include "api/dedicated_nodes.h"
#include "httptransport/url.h"
#include "base/strings.h"
#include "client_fixture.h"
#include "ids/ids.h"
#include "netintel/network_intel_gate.h"
#include "test_support/raw_peer.h"
#include "version/version.h"

namespace tavro::api {
namespace {

using testing::ClientFixture;

struct Services {
  ConfigService config;
  AuthService auth;
  ConnectionService conn;
  ServerService servers;
  TrafficService traffic;
  RoutingService routing;
  EngagementService engage;
  PurchaseService purchase;
  UserService user;
  DeviceService devices;
  DedicatedNodeService dedicated;
};

struct Row {
  const char* name;
  std::function<Error(const Services&)> run;
  const char* method;
  std::string target;                                           // below /api/v1, query included, as sent
  std::string body;                                             // exact request body
  bool auth;                                                    // carries the session's bearer token
  std::vector<std::pair<std::string, std::string>> extra = {};  // further headers and their values
};

// r | kErr: the error of a result, empty on success.
struct ErrTag {};
constexpr ErrTag kErr;
template <class T>
Error operator|(const Result<T>& r, ErrTag) {
  return r ? Error() : r.error();
}

template <class T>
Error check(const Result<T>& r, std::function<void(const T&)> f) {
  if (!r) return r.error();
  f(*r);
  return {};
}

class EndpointTest : public ClientFixture {
 protected:
  Services Make() {
    auto id = DefaultClientIdentity();
    return Services{NewConfigService(client_, id), NewAuthService(client_, id),  ConnectionService(client_),
                    ServerService(client_),        TrafficService(client_),      RoutingService(client_),
                    EngagementService(client_),    PurchaseService(client_),     UserService(client_),
                    DeviceService(client_),        DedicatedNodeService(client_)};
  }

  std::vector<Row> Rows() {
    const std::string v = version::AppVersion();
    const Context bg;
    return {
        {"FetchAppConfig",
         [=](const Services& s) {
           return check<apirecords::AppConfigResponse>(s.config.FetchAppConfig(bg, "42"), [](const apirecords::AppConfigResponse& r) {
             ASSERT_EQ(r.APIDomains.size(), 1u);
             EXPECT_EQ(r.APIDomains[0].URL, "https://api-b.test");
           });
         },
         "GET", "/client/config?app_version=" + v + "&build=42&platform=linux&product=tavro", "", true},
        {"RegisterDevice",
         [=](const Services& s) {
           return check<apirecords::LoginResponse>(s.auth.RegisterDevice(bg, "dev-0001"), [](const apirecords::LoginResponse& r) {
             EXPECT_FALSE(r.Token.empty());
             ASSERT_TRUE(r.User);
             EXPECT_EQ(r.User->IsGuest, true);
           });
         },
         "POST", "/client/register",
         R"({"device_id":"dev-0001","platform":"linux","product":"tavro","app_version":")" + v + R"("})", false},
        {"RequestCode",
         [=](const Services& s) {
           return check<apirecords::OTPCodeResponse>(s.auth.RequestCode(bg, "ada@example.com", "dev-0001"),
                                         [](const apirecords::OTPCodeResponse& r) { EXPECT_EQ(r.Message, "code sent"); });
         },
         "POST", "/auth/request-code",
         R"({"email":"ada@example.com","purpose":"login","platform":"linux","device_id":"dev-0001"})", false},
        {"ResendCode", [=](const Services& s) { return s.auth.ResendCode(bg, "ada@example.com", "dev-0001") | kErr; },
         "POST", "/auth/resend-code",
         R"({"email":"ada@example.com","purpose":"login","platform":"linux","device_id":"dev-0001"})", false},
        {"RenewSession", [=](const Services& s) { return s.auth.RenewSession(bg, "dev-0001") | kErr; }, "POST",
         "/client/session/renew", R"({"device_id":"dev-0001"})", true},
        {"VerifyCode with guest token, identity version",
         [=](const Services& s) {
           return check<apirecords::LoginResponse>(
               s.auth.VerifyCode(bg, "ada@example.com", standin::Service::kLoginCode, "dev-0001", "", "  guest-tok "),
               [](const apirecords::LoginResponse& r) {
                 ASSERT_TRUE(r.User);
                 EXPECT_EQ(r.User->Email, "ada@example.com");
               });
         },
         "POST",
         "/auth/verify-code",
         std::string(R"({"email":"ada@example.com","code":")") + standin::Service::kLoginCode +
             R"(","platform":"linux","device_id":"dev-0001","app_version":")" + v + R"("})",
         false,
         {{"Authorization", "Bearer guest-tok"}}},
        {"VerifyCode with blank guest token",
         [=](const Services& s) {
           return s.auth.VerifyCode(bg, "ada@example.com", standin::Service::kLoginCode, "dev-0001", "9.9.9", "   ") |
                  kErr;
         },
         "POST", "/auth/verify-code",
         std::string(R"({"email":"ada@example.com","code":")") + standin::Service::kLoginCode +
             R"(","platform":"linux","device_id":"dev-0001","app_version":"9.9.9"})",
         false},
        {"ReportConnect",
         [=](const Services& s) {
           apirecords::ConnectRequest r;
           r.NodeID = "de-fra-1";
           return check<apirecords::ConnectResponse>(s.conn.ReportConnect(bg, r),
                                         [](const apirecords::ConnectResponse& c) { EXPECT_FALSE(c.ConnectionID.empty()); });
         },
         "POST", "/client/connect", json::EncodeText([] {
           apirecords::ConnectRequest r;
           r.NodeID = "de-fra-1";
           return r;
         }()),
         true},
        {"ReportDisconnect normalises",
         [=](const Services& s) {
           apirecords::DisconnectRequest r;
           r.NodeID = "de-fra-1";
           r.DisconnectReason = "Network_Changed";
           r.NetworkType = "carrier-pigeon";
           return s.conn.ReportDisconnect(bg, r) | kErr;
         },
         "POST", "/client/disconnect", json::EncodeText([] {
           apirecords::DisconnectRequest r;
           r.NodeID = "de-fra-1";
           r.DisconnectReason = "network_changed";
           r.NetworkType = "unknown";
           return r;
         }()),
         true},
        {"ReportNodeProbe", [=](const Services& s) { return s.conn.ReportNodeProbe(bg, apirecords::NodeProbeRequest{}) | kErr; },
         "POST", "/client/node-probe", json::EncodeText(apirecords::NodeProbeRequest{}), true},
        {"ReportNodeObservation",
         [=](const Services& s) { return s.conn.ReportNodeObservation(bg, apirecords::NodeObservationRequest{}); }, "POST",
         "/client/node-observations", json::EncodeText(apirecords::NodeObservationRequest{}), true},
        {"ReportActivity", [=](const Services& s) { return s.conn.ReportActivity(bg, apirecords::ActivityRequest{}); }, "POST",
         "/client/activity", json::EncodeText(apirecords::ActivityRequest{}), true},
        {"FetchServers",
         [=](const Services& s) {
           return check<std::vector<apirecords::ServerInfo>>(s.servers.FetchServers(bg),
                                                 [](const auto& list) { EXPECT_EQ(list.size(), 5u); });
         },
         "GET", "/client/servers", "", true},
        {"FetchGroupedServers",
         [=](const Services& s) {
           return check<apirecords::GroupedServersResponse>(s.servers.FetchGroupedServers(bg), [](const auto& g) {
             // The current layout: one location per node behind its protocol
             // entry, each with its display block.
             ASSERT_EQ(g.Servers.size(), 5u);
             EXPECT_TRUE(g.Servers[0].Servers.empty());
             ASSERT_EQ(g.Servers[0].Protocols.size(), 1u);
             EXPECT_EQ(g.Servers[0].Protocols[0].NodeID, "de-fra-1");
             ASSERT_TRUE(g.Servers[0].Display);
             EXPECT_EQ(g.Servers[0].Display->SchemaVersion, 1);
             EXPECT_EQ(g.Servers[0].Display->SectionKey, "independent_nodes");
             EXPECT_TRUE(g.Servers[3].Locked);
             EXPECT_EQ(g.Servers[3].LockedReason, "premium");
             EXPECT_TRUE(g.AutoConnect);
           });
         },
         "GET", "/client/servers?format=grouped", "", true},
        {"FetchConfig WireGuard node",
         [=](const Services& s) {
           return check<apirecords::ServerInfo>(s.servers.FetchConfig(bg, "de-fra-wg"), [](const apirecords::ServerInfo& n) {
             ASSERT_TRUE(n.WireGuard);
             EXPECT_EQ(n.WireGuard->Endpoint, "fra-wg.nodes.tavro.test:51820");
           });
         },
         "GET", "/client/config/de-fra-wg", "", true},
        {"FetchConfig premium node on the free plan",
         [=](const Services& s) {
           auto r = s.servers.FetchConfig(bg, "jp-tyo-1");
           EXPECT_FALSE(r);
           if (!r) {
             auto e = apirecords::AsAPIError(r.error());
             EXPECT_TRUE(e && e->IsUpgradeRequired()) << r.error().Text();
           }
           return Error();
         },
         "GET", "/client/config/jp-tyo-1", "", true},
        {"FetchConfig id with a slash",
         [=](const Services& s) {
           auto r = s.servers.FetchConfig(bg, "a/b c");
           EXPECT_FALSE(r);  // the stand-in has no such node
           return Error();
         },
         "GET", "/client/config/a%2Fb%20c", "", true},
        {"FetchTrafficState",
         [=](const Services& s) {
           return check<apirecords::TrafficState>(s.traffic.FetchTrafficState(bg), [](const apirecords::TrafficState& t) {
             EXPECT_EQ(t.TrafficLimit, 10737418240LL);
             ASSERT_TRUE(t.NetworkAccess);
             EXPECT_EQ(t.NetworkAccess->Mode, "free");
           });
         },
         "GET", "/client/traffic-state", "", true},
        {"FetchTemplates",
         [=](const Services& s) {
           return check<std::vector<apirecords::RoutingTemplateDTO>>(s.routing.FetchTemplates(bg),
                                                         [](const auto& t) { EXPECT_EQ(t.size(), 2u); });
         },
         "GET", "/client/routing-templates", "", true},
        {"FetchTemplatesResponse", [=](const Services& s) { return s.routing.FetchTemplatesResponse(bg) | kErr; },
         "GET", "/client/routing-templates", "", true},
        {"FetchMessages without query",
         [=](const Services& s) {
           return check<apirecords::ClientMessagesPageResponse>(s.engage.FetchMessages(bg, "", 0),
                                                    [](const auto& p) { EXPECT_EQ(p.Messages.size(), 3u); });
         },
         "GET", "/client/messages", "", true},
        {"FetchMessages with cursor and limit",
         [=](const Services& s) { return s.engage.FetchMessages(bg, "c 1", 20) | kErr; }, "GET",
         "/client/messages?cursor=c+1&limit=20", "", true},
        {"FetchMessage", [=](const Services& s) { return s.engage.FetchMessage(bg, "msg-gift") | kErr; }, "GET",
         "/client/messages/msg-gift", "", true},
        {"MarkMessageRead", [=](const Services& s) { return s.engage.MarkMessageRead(bg, "msg-welcome") | kErr; },
         "POST", "/client/messages/msg-welcome/read", "", true},
        {"MarkAllMessagesRead", [=](const Services& s) { return s.engage.MarkAllMessagesRead(bg) | kErr; }, "POST",
         "/client/messages/read-all", "", true},
        {"DeleteMessage", [=](const Services& s) { return s.engage.DeleteMessage(bg, "msg-gift"); }, "DELETE",
         "/client/messages/msg-gift", "", true},
        {"RedeemPromoCode", [=](const Services& s) { return s.engage.RedeemPromoCode(bg, "WELCOME30") | kErr; }, "POST",
         "/client/promo/redeem", R"({"code":"WELCOME30"})", true},
        {"FetchReferralStatus",
         [=](const Services& s) {
           return check<apirecords::ReferralStatusResponse>(s.engage.FetchReferralStatus(bg),
                                                [](const auto& r) { EXPECT_EQ(r.ReferralCode, "ADA-7Q2K"); });
         },
         "GET", "/client/referral/status", "", true},
        {"BindReferral", [=](const Services& s) { return s.engage.BindReferral(bg, "FRIEND-1") | kErr; }, "POST",
         "/client/referral/bind", R"({"referral_code":"FRIEND-1"})", true},
        {"ClaimReferral", [=](const Services& s) { return s.engage.ClaimReferral(bg, 3) | kErr; }, "POST",
         "/client/referral/claim", R"({"milestone_count":3})", true},
        {"FetchPlans",
         [=](const Services& s) {
           return check<std::vector<apirecords::ClientPlan>>(s.purchase.FetchPlans(bg),
                                                 [](const auto& p) { EXPECT_EQ(p.size(), 2u); });
         },
         "GET", "/client/plans", "", true},
        {"FetchPlansFor lifetime",
         [=](const Services& s) {
           return check<std::vector<apirecords::ClientPlan>>(s.purchase.FetchPlansFor(bg, true),
                                                 [](const auto& p) { EXPECT_EQ(p.size(), 3u); });
         },
         "GET", "/client/plans?include_lifetime=1", "", true},
        {"CreateStripeSession",
         [=](const Services& s) {
           return check<apirecords::StripeCreateSessionResponse>(
               s.purchase.CreateStripeSession(bg, "premium-month", "https://ok.test", "https://no.test"),
               [](const auto& r) { EXPECT_TRUE(base::HasPrefix(r.URL, "https://checkout.tavro.test/")); });
         },
         "POST", "/client/purchase/stripe/create-session",
         R"({"plan_id":"premium-month","success_url":"https://ok.test","cancel_url":"https://no.test"})", true},
        {"CreateDirectSession with key",
         [=](const Services& s) {
           return s.purchase.CreateDirectSession(bg, "key-123", "premium-year", "card") | kErr;
         },
         "POST",
         "/client/purchase/stripe/direct-session",
         R"({"plan_id":"premium-year","checkout_variant":"card"})",
         true,
         {{"Idempotency-Key", "key-123"}}},
        {"CreateDirectSession blank key sends none",
         [=](const Services& s) { return s.purchase.CreateDirectSession(bg, "  ", "premium-year", "card") | kErr; },
         "POST", "/client/purchase/stripe/direct-session", R"({"plan_id":"premium-year","checkout_variant":"card"})",
         true},
        {"CreatePortalSession", [=](const Services& s) { return s.purchase.CreatePortalSession(bg) | kErr; }, "POST",
         "/client/purchase/stripe/portal-session", "{}", true},
        {"FetchProfile",
         [=](const Services& s) {
           return check<apirecords::ProfileResponse>(s.user.FetchProfile(bg),
                                         [](const auto& p) { EXPECT_EQ(p.User.Email, "ada@example.com"); });
         },
         "GET", "/user/profile", "", true},
        {"FetchProfileForCheckout with key",
         [=](const Services& s) {
           return check<CheckoutProfile>(s.user.FetchProfileForCheckout(bg, "chk-1"),
                                         [](const auto& p) { EXPECT_TRUE(p.Paid); });
         },
         "GET",
         "/user/profile",
         "",
         true,
         {{"Idempotency-Key", "chk-1"}}},
        {"FetchProfileForCheckout without key",
         [=](const Services& s) {
           return check<CheckoutProfile>(s.user.FetchProfileForCheckout(bg, ""),
                                         [](const auto& p) { EXPECT_FALSE(p.Paid); });
         },
         "GET", "/user/profile", "", true},
        {"AckWelcomeGift", [=](const Services& s) { return s.user.AckWelcomeGift(bg, "gift-2026"); }, "POST",
         "/client/welcome-gift/ack", R"({"campaign_id":"gift-2026"})", true},
        {"UpdatePassword", [=](const Services& s) { return s.user.UpdatePassword(bg, "correct horse"); }, "PUT",
         "/user/profile", R"({"password":"correct horse"})", true},
        {"DeleteAccount answered 204", [=](const Services& s) { return s.user.DeleteAccount(bg); }, "DELETE",
         "/user/profile", "", true},
        {"FetchDevices",
         [=](const Services& s) {
           return check<apirecords::DeviceListResponse>(s.devices.FetchDevices(bg),
                                            [](const auto& d) { EXPECT_EQ(d.Devices.size(), 2u); });
         },
         "GET", "/client/devices", "", true},
        {"RenameDevice",
         [=](const Services& s) {
           return check<apirecords::DeviceInfo>(s.devices.RenameDevice(bg, "dev-2", "Work phone"),
                                    [](const auto& d) { EXPECT_EQ(d.Name, "Work phone"); });
         },
         "PUT", "/client/devices/dev-2", R"({"name":"Work phone"})", true},
        {"RemoveDevice", [=](const Services& s) { return s.devices.RemoveDevice(bg, "dev-2"); }, "DELETE",
         "/client/devices/dev-2", "", true},
        {"Dedicated Regions",
         [=](const Services& s) {
           return check<DedicatedRegionsResponse>(s.dedicated.Regions(bg),
                                                  [](const auto& r) { EXPECT_EQ(r.Regions.size(), 2u); });
         },
         "GET", "/client/dedicated-nodes/regions", "", true},
        {"Dedicated List", [=](const Services& s) { return s.dedicated.List(bg) | kErr; }, "GET",
         "/client/dedicated-nodes", "", true},
        {"Dedicated Create without protocol",
         [=](const Services& s) {
           return check<DedicatedNode>(s.dedicated.Create(bg, DedicatedCreateRequest{"fra", "idem-9", ""}),
                                       [](const auto& n) { EXPECT_EQ(n.Status, "creating"); });
         },
         "POST", "/client/dedicated-nodes", R"({"region_id":"fra","idempotency_key":"idem-9"})", true},
        {"Dedicated Get",
         [=](const Services& s) {
           return check<DedicatedNode>(s.dedicated.GetOperation()(bg, "dn-1"),
                                       [](const auto& n) { EXPECT_EQ(n.ServerID, "dedicated-dn-1"); });
         },
         "GET", "/client/dedicated-nodes/dn-1", "", true},
        {"Dedicated ReplaceIP",
         [=](const Services& s) {
           return check<DedicatedNode>(s.dedicated.ReplaceIP(bg, "dn-1"),
                                       [](const auto& n) { EXPECT_EQ(n.IPChangesRemaining, 2); });
         },
         "POST", "/client/dedicated-nodes/dn-1/replace-ip", "{}", true},
        {"Dedicated Delete", [=](const Services& s) { return s.dedicated.Delete(bg, "dn-1") | kErr; }, "DELETE",
         "/client/dedicated-nodes/dn-1", "", true},
    };
  }
};

TEST_F(EndpointTest, EachOperationSendsItsRequestAndReadsItsReply) {
  Services s = Make();
  for (const Row& row : Rows()) {
    svc_->ClearRequests();
    Error err = row.run(s);
    EXPECT_FALSE(err) << row.name << ": " << err.Text();
    auto reqs = svc_->Requests();
    ASSERT_EQ(reqs.size(), 1u) << row.name;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, row.method) << row.name;
    EXPECT_EQ(r.target, "/api/v1" + row.target) << row.name;
    EXPECT_EQ(r.listener, 0) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
  }
}

// The identity headers of every request: the exact set, with a fresh
// X-Request-ID on each one.
TEST_F(EndpointTest, EveryRouteCarriesExactlyTheContractHeaders) {
  Services s = Make();
  std::set<std::string> ids;
  for (const Row& row : Rows()) {
    svc_->ClearRequests();
    (void)row.run(s);
    auto reqs = svc_->Requests();
    ASSERT_EQ(reqs.size(), 1u) << row.name;
    const auto& r = reqs[0];
    std::set<std::string> want = {
        "accept",           "user-agent",       "x-request-id", "x-client-product", "x-client-platform",
        "x-client-channel", "x-client-version", "x-device-id",  "x-device-anchor",  "x-client-capabilities",
        "accept-language",  "content-type",     "host"};
    if (r.method == "POST" || r.method == "PUT") want.insert("content-length");
    if (row.auth) want.insert("authorization");
    for (const auto& [k, v] : row.extra) want.insert(base::ToLower(k));
    auto names = r.HeaderNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want) << row.name;
    EXPECT_EQ(names.size(), want.size()) << row.name << ": a header was sent twice";

    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), version::UserAgent());
    EXPECT_EQ(r.Header("X-Client-Product"), "tavro");
    EXPECT_EQ(r.Header("X-Client-Platform"), "linux");
    EXPECT_EQ(r.Header("X-Client-Channel"), "direct");
    EXPECT_EQ(r.Header("X-Client-Version"), version::AppVersion());
    EXPECT_EQ(r.Header("X-Device-ID"), kDeviceID);
    EXPECT_EQ(r.Header("X-Device-Anchor"), DeviceAnchor(kDeviceID));
    EXPECT_EQ(r.Header("X-Client-Capabilities"), "free_shared_nodes_v1, auth_hardening_v1");
    EXPECT_EQ(r.Header("Accept-Language"), "en");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    if (row.auth) {
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken) << row.name;
    }
    for (const auto& [k, v] : row.extra) EXPECT_EQ(r.Header(k), v) << row.name;
    EXPECT_TRUE(ids::IsUUID(r.Header("X-Request-ID")));
    EXPECT_TRUE(ids.insert(r.Header("X-Request-ID")).second) << row.name << ": X-Request-ID reused";
  }

  // The ping: identity headers only, no content type and no token.
  svc_->ClearRequests();
  EXPECT_TRUE(client_->Ping(Context()));
  EXPECT_TRUE(client_->Ping(Context()));
  auto pings = svc_->Requests();
  ASSERT_EQ(pings.size(), 2u);
  auto names = pings[0].HeaderNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"accept", "user-agent", "x-request-id", "x-client-product", "x-client-platform",
                                   "x-client-channel", "x-client-version", "x-device-id", "x-device-anchor",
                                   "x-client-capabilities", "accept-language", "host"}));
  EXPECT_NE(pings[0].Header("X-Request-ID"), pings[1].Header("X-Request-ID"));
  EXPECT_TRUE(ids.insert(pings[0].Header("X-Request-ID")).second);
}

// A device-identifier provider that answers with the empty text still gets an
// (empty) X-Device-ID sent, with the anchor of the empty text, on requests and
// pings alike.
TEST_F(EndpointTest, EmptyDeviceIDIsStillSent) {
  testing::RawPeer peer;
  auto client = NewClient({netintel::WithNetworkIntelligence(), WithDeviceIDProvider([](const Context&) -> Result<std::string> { return std::string(); }),
                           WithTokenProvider(tokenFn_), WithTransport(transport_),
                           WithBuiltInBaseURLs({peer.URL("/api/v1/")})});
  ASSERT_TRUE(client);
  auto r = ServerService(*client).FetchServers(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE((*client)->Ping(Context()));
  auto heads = peer.Heads();
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& h : heads) {
    EXPECT_NE(h.find("\r\nX-Device-ID:\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nX-Device-Anchor: " + DeviceAnchor("") + "\r\n"), std::string::npos) << h;
  }
}

TEST_F(EndpointTest, IdsThatWouldRewriteThePathAreRefusedLocally) {
  Services s = Make();
  const Context bg;
  for (const std::string id : {"", ".", ".."}) {
    std::vector<std::pair<const char*, Error>> results = {
        {"FetchConfig", s.servers.FetchConfig(bg, id) | kErr},
        {"FetchMessage", s.engage.FetchMessage(bg, id) | kErr},
        {"MarkMessageRead", s.engage.MarkMessageRead(bg, id) | kErr},
        {"DeleteMessage", s.engage.DeleteMessage(bg, id)},
        {"RenameDevice", s.devices.RenameDevice(bg, id, "x") | kErr},
        {"RemoveDevice", s.devices.RemoveDevice(bg, id)},
        {"Dedicated Get", s.dedicated.Get(bg, id) | kErr},
        {"Dedicated ReplaceIP", s.dedicated.ReplaceIP(bg, id) | kErr},
        {"Dedicated Delete", s.dedicated.Delete(bg, id) | kErr},
    };
    for (const auto& [name, err] : results) EXPECT_TRUE(base::Is(err, httptransport::ErrInvalidID)) << name << " id=" << id;
  }
  EXPECT_TRUE(svc_->Requests().empty());
}

TEST_F(EndpointTest, ReplyShapes) {
  Services s = Make();
  const Context bg;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    standin::Action action;
    std::function<void()> check;
  };
  auto body = [](int status, std::string b) {
    standin::Action a;
    a.status = status;
    a.body = std::move(b);
    return a;
  };
  standin::Action redirect;
  redirect.redirect_to = svc_->BaseURL() + "user/profile";
  redirect.body = "";
  std::vector<Case> cases = {
      {"traffic state bare form", "GET", "/client/traffic-state",
       body(200, R"({"traffic_state":null,"is_unlimited":true})"),
       [&] {
         auto t = s.traffic.FetchTrafficState(bg);
         ASSERT_TRUE(t) << t.error().Text();
         EXPECT_TRUE(t->IsUnlimited);
       }},
      {"traffic state empty body", "GET", "/client/traffic-state", body(200, ""),
       [&] { EXPECT_TRUE(s.traffic.FetchTrafficState(bg)); }},
      {"messages only in items", "GET", "/client/messages", body(200, R"({"items":[{"id":"m1","title":"Hi"}]})"),
       [&] {
         auto p = s.engage.FetchMessages(bg, "", 0);
         ASSERT_TRUE(p);
         ASSERT_EQ(p->Messages.size(), 1u);
         EXPECT_EQ(p->Messages[0].ID, "m1");
         EXPECT_EQ(p->Items.size(), 1u);
       }},
      {"delete answered with text", "DELETE", "/user/profile", body(200, "deleted"),
       [&] {
         Error e = s.user.DeleteAccount(bg);
         EXPECT_TRUE(base::HasPrefix(e.Text(), "decode /user/profile: ")) << e.Text();
       }},
      {"checkout profile redirect not followed", "GET", "/user/profile", redirect,
       [&] {
         auto p = s.user.FetchProfileForCheckout(bg, "chk-2");
         ASSERT_FALSE(p);
         const auto apiFound = apirecords::AsAPIError(p.error());
         const bool ok = apiFound.has_value();
         const auto api = apiFound.value_or(apirecords::APIError{});
         EXPECT_TRUE(ok);
         EXPECT_EQ(api.StatusCode, 302);
         EXPECT_EQ(svc_->Requests().size(), 1u);
       }},
      {"dedicated feature off", "GET", "/client/dedicated-nodes/regions", body(404, R"({"error":"not found"})"),
       [&] {
         auto r = s.dedicated.Regions(bg);
         ASSERT_FALSE(r);
         EXPECT_TRUE(IsDedicatedFeatureOff(r.error()));
       }},
      {"dedicated 404 with a code", "GET", "/client/dedicated-nodes/regions", body(404, R"({"code":"REGION_GONE"})"),
       [&] {
         auto r = s.dedicated.Regions(bg);
         ASSERT_FALSE(r);
         EXPECT_FALSE(IsDedicatedFeatureOff(r.error()));
       }},
      {"decode error names the path with its query", "GET", "/client/plans", body(200, "[1,2]"),
       [&] {
         auto r = s.purchase.FetchPlansFor(bg, true);
         ASSERT_FALSE(r);
         EXPECT_TRUE(base::HasPrefix(r.error().Text(), "decode /client/plans?include_lifetime=1: "))
             << r.error().Text();
         auto obs = Observations();
         ASSERT_FALSE(obs.empty());
         EXPECT_TRUE(obs.back().DecodeFailed);
       }},
      {"app config without token sends no Authorization", "GET", "/client/config", body(200, "{}"),
       [&] {
         tokenFn_ = [](const Context&) -> Result<std::string> { return std::string("  "); };
         EXPECT_TRUE(s.config.FetchAppConfig(bg, ""));
         auto reqs = svc_->Requests();
         ASSERT_EQ(reqs.size(), 1u);
         EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
         EXPECT_TRUE(base::HasSuffix(reqs[0].target, "build=&platform=linux&product=tavro")) << reqs[0].target;
       }},
  };
  for (auto& c : cases) {
    svc_->Reset();
    tokenFn_ = [](const Context&) -> Result<std::string> { return std::string(kToken); };
    svc_->Script(c.method, c.path, c.action);
    SCOPED_TRACE(c.name);
    c.check();
  }
}

}  // namespace
}  // namespace tavro::api
