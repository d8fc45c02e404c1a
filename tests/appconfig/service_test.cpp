// The manager against the stand-in service over loopback HTTPS.
#include <gtest/gtest.h>

#include "appconfig/api_adapters.h"
#include "base/files.h"
#include "netintel/network_intel_gate.h"
#include "standin_service.h"
#include "test_support/temp_dir.h"

namespace tavro::appconfig {
namespace {

TEST(ConfigManagerOverHTTPS, RefreshThroughTheAPIClientAndRestart) {
  auto svc = standin::Service::Start();
  ASSERT_TRUE(svc) << svc.error().Text();
  httptransport::TransportConfig tc;
  tc.ca_pem = (*svc)->CACertPEM();
  auto transport = std::make_shared<httptransport::Transport>(tc);
  auto client = api::NewClient({netintel::WithNetworkIntelligence(), api::WithTransport(transport), api::WithBuiltInBaseURLs({(*svc)->BaseURL()})});
  ASSERT_TRUE(client) << client.error().Text();
  api::ClientIdentity id{"linux", "tavro", "1.0.0"};

  test::TempDir dir;
  const std::string cache = dir.File("app-config.json");
  auto fetcher = std::make_shared<ConfigServiceFetcher>(api::NewConfigService(*client, id));
  auto merger = std::make_shared<ClientDomainMerger>(*client);
  const auto options = [&](std::string version, std::string build) {
    return ManagerOptions{.fetcher = fetcher, .merger = merger, .cachePath = cache, .product = "tavro",
                          .platform = "linux", .currentVersion = std::move(version), .build = std::move(build)};
  };
  {
    auto m = NewManager(options("1.0.0", "100.abc"));
    auto [snap, err] = m->Refresh(base::Background());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(snap.Update.Kind, "optional");
    EXPECT_EQ(snap.Policy.Source, "global");
    EXPECT_EQ(snap.RegionTier, "t2");
    EXPECT_EQ(snap.PaywallVariant, "default");
    EXPECT_TRUE(snap.Flags.Present);
    EXPECT_EQ(snap.GeoAssetURLs.GeoIP, "https://assets.tavro.test/geoip.dat");
  }
  const auto requests = (*svc)->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().query.find("build=100.abc"), std::string::npos) << requests.back().query;
  bool merged = false;
  for (const auto& u : (*client)->BaseURLs()) merged = merged || u.find("api-b.test") != std::string::npos;
  EXPECT_TRUE(merged);

  // The next start has the configuration before any request.
  (*svc)->ClearRequests();
  auto restarted = NewManager(options("1.1.8", "101.abc"));
  Snapshot s = restarted->Current();
  EXPECT_TRUE(s.FromCache);
  EXPECT_EQ(s.Update.Kind, "none");
  EXPECT_EQ(s.RegionTier, "t2");
  EXPECT_TRUE((*svc)->Requests().empty());
}

}  // namespace
}  // namespace tavro::appconfig
