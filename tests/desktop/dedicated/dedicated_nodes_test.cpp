// Dedicated nodes: the mapping of the service's records, the switched-off
// feature, and identifiers refused before any request.
#include "desktop/app_fixture.h"
#include "desktop/app_error.h"
#include "desktop/dedicated/dedicated_nodes.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

// Copies the AppError out of a base::Error. Any other error gives a default AppError, so the
// caller compares fields and reports a mismatch instead of following a null pointer.
AppError appErr(const base::Error& e) {
  const AppError* a = AsAppError(e);
  return a ? *a : AppError{};
}

TEST(DedicatedMapping, NodesAndRegionsAreNormalised) {
  api::DedicatedNode n;
  n.ID = " dn-7 ";
  n.Status = "  Provisioning ";
  n.ProgressStep = " Installing_Core";
  n.RegionID = " fra ";
  n.ServerID = " ";
  n.IPChangesRemaining = -2;
  n.TrafficQuotaBytes = -1;
  n.TrafficUsedBytes = 42;
  n.ExpiresAt = " 2027-01-01T00:00:00Z ";
  // The whole object is compared, so an unexpected key fails as well. The blank ServerID leaves no
  // key, the protocol that was not set reads "vless", and the counts of -2 and -1 become 0 while
  // 42 stays.
  auto v = json::EncodeValue(dedicatedNodeOutput(n));
  EXPECT_EQ(v, (json::Value{{"id", "dn-7"},
                            {"status", "provisioning"},
                            {"progressStep", "installing_core"},
                            {"regionId", "fra"},
                            {"protocol", "vless"},
                            {"ipChangesRemaining", 0},
                            {"trafficQuotaBytes", 0},
                            {"trafficUsedBytes", 42},
                            {"trafficExhausted", false},
                            {"expiresAt", "2027-01-01T00:00:00Z"}}))
      << v.dump();
  n.Protocol = " WireGuard ";
  EXPECT_EQ(dedicatedNodeOutput(n).Protocol, "wireguard");

  api::DedicatedRegionsResponse r;
  // The first region has no name and takes its identifier in capitals, "LON"; its country "uk"
  // becomes "GB" and its -5 seconds become 0. The second has a name but a blank identifier, so it
  // is dropped and two of three remain.
  r.Regions = {api::DedicatedRegion{" lon ", "", "uk", true, true, -5},
               api::DedicatedRegion{"  ", "Nowhere", "de", false, false, 0},
               api::DedicatedRegion{"fra", " Frankfurt ", "DE", false, true, 120}};
  r.Protocols = {" VLESS", "", " wireguard "};
  r.MaxPerUser = 2;
  auto out = dedicatedRegionsOutput(r);
  ASSERT_EQ(out.Regions.size(), 2u);
  EXPECT_EQ(out.Regions[0].Name, "LON");
  EXPECT_EQ(out.Regions[0].CountryCode, "GB");
  EXPECT_EQ(out.Regions[0].EstimatedReadySeconds, 0);
  EXPECT_EQ(out.Regions[1].Name, "Frankfurt");
  EXPECT_EQ(out.Protocols, (std::vector<std::string>{"vless", "wireguard"}));
  auto rv = json::EncodeValue(out);
  EXPECT_EQ(rv["maxPerUser"], 2);
  // The response carries no promotion date, and the key is left out instead of being sent empty.
  EXPECT_FALSE(rv.contains("promoUntil"));
  // Even a default response encodes regions as an empty array, so a reader can loop over it
  // without a null check.
  EXPECT_EQ(json::EncodeValue(dedicatedRegionsOutput({}))["regions"], json::Value::array());
}

// Fixture for an app whose service has the dedicated nodes flag on or off. The flag is an option
// given when the service starts, so a test calls startService before it uses app_.
class DedicatedApp : public AppFixture {
 protected:
  // The order matters: the new service has to be in service_ before build() makes the app, and the
  // configuration is refreshed last so that the app knows the flag before the test's first call.
  void startService(bool on) {
    standin::Options o;
    o.feature_flags = {{"dedicated_nodes_enabled", on}};
    auto s = standin::Service::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    service_ = std::move(*s);
    build();
    (void)app_->RefreshAppConfig(ctx_);
  }
  // Counts by path prefix, so requests for the list, the regions and a single node are all
  // included.
  int dedicatedRequests() const {
    int n = 0;
    for (const auto& r : service_->Requests()) n += r.path.rfind("/client/dedicated-nodes", 0) == 0 ? 1 : 0;
    return n;
  }
  const base::Context ctx_ = base::Background();
};

TEST_F(DedicatedApp, WithTheFlagOffNothingIsAskedAndEveryCallIsFeatureOff) {
  startService(false);
  auto list = app_->GetDedicatedNodes(ctx_);
  // The list is the exception when the flag is off: it succeeds with enabled false and no nodes,
  // while the five calls below fail.
  ASSERT_TRUE(list);
  EXPECT_EQ(json::EncodeValue(*list), (json::Value{{"enabled", false}, {"nodes", json::Value::array()}}));
  // The calls return different result types. Keeping just their errors lets one loop hold them to
  // the same answer.
  std::vector<base::Error> errs;
  errs.push_back(app_->GetDedicatedRegions(ctx_).error());
  errs.push_back(app_->CreateDedicatedNode(ctx_, "fra", "", "key-1").error());
  errs.push_back(app_->GetDedicatedNode(ctx_, "dn-1").error());
  errs.push_back(app_->ReplaceDedicatedNodeIP(ctx_, "dn-1").error());
  errs.push_back(app_->DeleteDedicatedNode(ctx_, "dn-1").error());
  for (const auto& e : errs) {
    AppError a = appErr(e);
    EXPECT_EQ(a.Kind, "not_found") << e.Text();
    EXPECT_EQ(a.Status, 404);
    EXPECT_EQ(a.Reason, "dedicated_feature_off");
    EXPECT_EQ(a.Message, "dedicated nodes unavailable");
  }
  // With no request sent, the 404 in these errors was made by the app from the flag and did not
  // come from the service.
  EXPECT_EQ(dedicatedRequests(), 0);
}

TEST_F(DedicatedApp, RefusedIdentifiersAndKeysNeverReachTheService) {
  startService(true);
  // In a URL path "." and ".." are dot segments, so /client/dedicated-nodes/.. would mean /client.
  // The last entry shows that the check is made on the trimmed identifier.
  for (const char* id : {"", "   ", ".", "..", " .. "}) {
    // The three methods must share one signature, or this list of member pointers would have no
    // single type.
    for (auto call : {&App::GetDedicatedNode, &App::ReplaceDedicatedNodeIP, &App::DeleteDedicatedNode}) {
      auto r = (app_.get()->*call)(ctx_, id);
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(appErr(r.error()).Kind, "validation") << id;
      EXPECT_EQ(appErr(r.error()).Code, "DEDICATED_INVALID_REQUEST") << id;
    }
  }
  EXPECT_EQ(appErr(app_->GetDedicatedNode(ctx_, "  ").error()).Message, "dedicated node id is required");
  const std::string key65(65, 'k');
  // A key of 65 characters is one over the limit; the signed-in test below sends 64 and succeeds.
  // An overlong key, a blank key and a blank region share one message.
  for (auto [region, key] : {std::pair{"fra", key65.c_str()}, std::pair{"fra", "   "}, std::pair{" ", "k"}}) {
    auto r = app_->CreateDedicatedNode(ctx_, region, "", key);
    ASSERT_FALSE(r);
    EXPECT_EQ(appErr(r.error()).Message, "region and idempotency key are required");
  }
  // The flag is on here, so the count of zero comes from the checks on the arguments and not from
  // the switched-off feature.
  EXPECT_EQ(dedicatedRequests(), 0);
}

TEST_F(DedicatedApp, SignedInCallsEscapeTheIdentifierAndTellTheSwitchedOffServiceApart) {
  startService(true);
  ASSERT_TRUE(app_->EnsureSession(ctx_));
  ASSERT_TRUE(app_->VerifyLoginCode(ctx_, "someone@example.com", standin::Service::kLoginCode));
  auto list = app_->GetDedicatedNodes(ctx_);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->Enabled);
  // The padded region and mixed-case protocol are checked below in the body that was sent, where
  // they arrive as "fra" and "wireguard".
  auto created = app_->CreateDedicatedNode(ctx_, " fra ", " WireGuard ", std::string(64, 'k'));
  ASSERT_TRUE(created) << created.error().Text();
  auto bodies = service_->Requests();
  json::Value body;
  // Other requests were recorded too, so the creation is picked out by method and path. If it were
  // missing, body would stay empty and the checks after the loop would fail.
  for (const auto& r : bodies) {
    if (r.method == "POST" && r.path == "/client/dedicated-nodes") {
      ASSERT_TRUE(json::ParseValue(r.body, body));
    }
  }
  EXPECT_EQ(body["region_id"], "fra");
  EXPECT_EQ(body["protocol"], "wireguard");

  auto slash = app_->GetDedicatedNode(ctx_, "a/b");
  ASSERT_FALSE(slash);
  // The service answers this unknown node with an error as well, and that error must not be taken
  // for the switched-off feature.
  EXPECT_NE(appErr(slash.error()).Reason, "dedicated_feature_off");
  // The slash travels as %2F, which keeps "a/b" one path segment instead of two.
  EXPECT_EQ(service_->Count("GET", "/client/dedicated-nodes/a%2Fb"), 1);

  // A 404 without a code is the switched-off feature; the list reads it as off.
  standin::Action off;
  off.status = 404;
  off.body = R"({"error":"not found"})";
  // The configuration flag stays on, so from here the feature can be seen as off through these
  // answers alone.
  service_->Always("GET", "/client/dedicated-nodes/regions", off);
  service_->Always("GET", "/client/dedicated-nodes", off);
  EXPECT_EQ(appErr(app_->GetDedicatedRegions(ctx_).error()).Reason, "dedicated_feature_off");
  auto offList = app_->GetDedicatedNodes(ctx_);
  ASSERT_TRUE(offList);
  EXPECT_FALSE(offList->Enabled);
}

}  // namespace
}  // namespace tavro::desktop
