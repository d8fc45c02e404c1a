// The connection preparer against the stand-in service over loopback HTTPS:
// the real API client fetches the node records and the routing templates.
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/endpoints.h"
#include "apirecords/errors.h"
#include "httptransport/transport.h"
#include "base/files.h"
#include "config/preparer.h"
#include "netintel/network_intel_gate.h"
#include "standin_service.h"
#include "test_support/temp_dir.h"

namespace tavro::config {
namespace {

// An unreadable file fails the test and gives an empty text, so the caller's comparison still
// runs.
std::string Golden(const std::string& name) {
  auto text = base::ReadFile(std::string(TUNNELDOCS_DATA) + "/golden/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : "";
}

// Runs one service and one API client per test. Preparers are built on demand over them, so a test
// can vary the routing switch while files and request counts carry over from one connect to the
// next.
class PreparerStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Service::Start({});
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    httptransport::TransportConfig cfg;
    cfg.ca_pem = svc_->CACertPEM();
    // Answers each request with an empty proxy text, so no proxy is named for loopback traffic.
    cfg.proxy = [](const std::string&) { return std::string(); };
    auto client = api::NewClient(
        {netintel::WithNetworkIntelligence(), api::WithTransport(std::make_shared<httptransport::Transport>(cfg)), api::WithBuiltInBaseURLs({svc_->BaseURL()}),
         api::WithTokenProvider([](const Context&) -> Result<std::string> { return std::string("test-token"); })});
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
  }

  // A null routingEnabled counts as routing switched off. Each call makes a new manager, but over
  // the same preferences path, so anything remembered between preparers comes from the files in
  // dir_.
  ConnectionPreparer Preparer(std::function<bool()> routingEnabled = nullptr) {
    api::ServerService servers(client_);
    api::RoutingService templates(client_);
    // The control-plane bypass follows the configured API address.
    routing::RoutingManager manager(
        [templates](const Context& ctx) { return templates.FetchTemplates(ctx); },
        std::make_shared<routing::FilePreferencesStore>(
            routing::FilePreferencesStoreOptions{.path = dir_.File("routing-preferences.json")}),
        routing::HostsProvider([c = client_] { return routing::ControlPlaneHostsFromBaseURLs(c->BaseURLs()); }));
    XrayBuilder b;
    b.AllowLAN = false;
    // The services are locals, so the lambdas capture them by value; a reference would dangle once
    // this function returns.
    return ConnectionPreparer({
        .serverService = [servers](const Context& ctx, const std::string& id) { return servers.FetchConfig(ctx, id); },
        .routingManager = manager,
        .deviceIDProvider = [](const Context&) -> Result<std::string> { return std::string("dev-1"); },
        .appVersion = "1.1.7",
        .xrayBuilder = b,
        .routingEnabled = std::move(routingEnabled),
        .deviceNameProvider = [] { return std::string("desk"); },
    });
  }

  test::TempDir dir_;
  // Declared before client_, so at teardown the client member is released first and the service
  // goes after it.
  std::unique_ptr<standin::Service> svc_;
  std::shared_ptr<api::Client> client_;
  Context ctx_ = base::Background();
};

TEST_F(PreparerStandinTest, VLESSNodeBecomesAFullRecord) {
  auto prep = Preparer().Prepare(ctx_, "de-fra-1");
  ASSERT_TRUE(prep) << prep.error().Text();
  EXPECT_EQ(prep->XrayConfig, Golden("standin-de-fra-1.json"));
  EXPECT_EQ(
      json::EncodeText(prep->Connect),
      R"({"node_id":"de-fra-1","product":"tavro","platform":"linux","device_id":"dev-1","device_name":"desk","app_version":"1.1.7"})");
  EXPECT_EQ(prep->Server.Host, "fra1.nodes.tavro.test");
  EXPECT_EQ(prep->RoutingPreferences.Mode.Text(), "global");
  // One connect must cost exactly one fetch of the node record.
  EXPECT_EQ(svc_->Count("GET", "/client/config/de-fra-1"), 1);
  EXPECT_EQ(svc_->Count("GET", "/client/routing-templates"), 0) << "routing switched off asks for no templates";
}

// A WireGuard node fills only WireGuardConfig; the Xray text stays empty and the optional routing
// section stays unset.
TEST_F(PreparerStandinTest, WireGuardNodeBecomesADescription) {
  auto prep = Preparer().Prepare(ctx_, "de-fra-wg");
  ASSERT_TRUE(prep) << prep.error().Text();
  EXPECT_EQ(prep->WireGuardConfig, Golden("standin-de-fra-wg.json"));
  EXPECT_TRUE(prep->XrayConfig.empty());
  EXPECT_FALSE(prep->RoutingConfig);
}

TEST_F(PreparerStandinTest, UnknownNodeIsTheServiceError) {
  auto prep = Preparer().Prepare(ctx_, "xx-nowhere-1");
  ASSERT_FALSE(prep);
  // base::As looks for the typed API error within the returned one, so callers can still read the
  // status code after the preparer has passed the failure on.
  const auto* apiErr = base::As<apirecords::APIError>(prep.error());
  ASSERT_NE(apiErr, nullptr) << prep.error().Text();
  EXPECT_EQ(apiErr->StatusCode, 404);
}

TEST_F(PreparerStandinTest, RoutingOnUsesServiceTemplatesAndKeepsChoiceThroughOutage) {
  // WriteFileAtomic returns an error value, so false means the file was written. The choice has to
  // be stored before the first Prepare reads it.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.File("routing-preferences.json"),
                                     R"({"mode":"rules","selectedTemplateId":"bypass-lan","userRules":[]})"));
  // The same preparer serves three connects below, each with one template source fewer: live
  // service, then cache, then built-ins.
  auto on = Preparer([] { return true; });
  auto prep = on.Prepare(ctx_, "de-fra-1");
  ASSERT_TRUE(prep) << prep.error().Text();
  EXPECT_EQ(prep->RoutingPreferences.SelectedTemplateID, "bypass-lan");
  EXPECT_EQ(prep->RoutingPreferences.TemplateFallbackReason, "");
  // The first connect leaves the fetched templates next to the preferences file; the outage step
  // depends on this copy.
  EXPECT_TRUE(base::FileExists(dir_.File("routing-templates.json")));

  // The service fails: the cache still offers the template.
  standin::Action down;
  down.status = 503;
  down.body = R"({"error":"maintenance"})";
  // Replaces the normal answer for templates only, so node records are still served and Prepare
  // can get past its first step.
  svc_->Always("GET", "/client/routing-templates", down);
  prep = on.Prepare(ctx_, "de-fra-1");
  ASSERT_TRUE(prep) << prep.error().Text();
  EXPECT_EQ(prep->RoutingPreferences.SelectedTemplateID, "bypass-lan");

  // Without the cache the built-ins serve this connect, and the stored choice stays.
  ASSERT_TRUE(base::RemoveFile(dir_.File("routing-templates.json")).IsNil());
  prep = on.Prepare(ctx_, "de-fra-1");
  ASSERT_TRUE(prep) << prep.error().Text();
  // bypass-lan is not among the built-ins, so the returned record falls to bypass-cn.
  EXPECT_EQ(prep->RoutingPreferences.SelectedTemplateID, "bypass-cn");
  EXPECT_EQ(*base::ReadFile(dir_.File("routing-preferences.json")),
            R"({"mode":"rules","selectedTemplateId":"bypass-lan","userRules":[]})");
}

}  // namespace
}  // namespace tavro::config
