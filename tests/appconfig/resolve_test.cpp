#include <gtest/gtest.h>

#include "answer.h"
#include "appconfig/snapshot.h"

namespace tavro::appconfig {
namespace {

using testing::answer;

TEST(FeatureFlagParsing, DefaultsAndValues) {
  FeatureFlags defaults = DefaultFeatureFlags();
  EXPECT_FALSE(defaults.Present);
  EXPECT_TRUE(defaults.FreeTrafficQuotaEnabled);
  EXPECT_TRUE(defaults.WakeRefreshEnabled);

  struct Case {
    const char* name;
    const char* body;
    bool present;
    bool wake;
    bool quota;
    bool routing;
    bool freeShared;
  } cases[] = {
      {"no flags", "{}", false, true, true, false, false},
      {"flags null", R"({"feature_flags":null})", false, true, true, false, false},
      {"empty flags", R"({"feature_flags":{}})", true, true, true, false, false},
      {"text is not a bool", R"({"feature_flags":{"wake_refresh_enabled":"false","routing_enabled":"true"}})", true,
       true, true, false, false},
      {"null gives false", R"({"feature_flags":{"wake_refresh_enabled":null,"free_traffic_quota_enabled":null}})", true,
       false, false, false, false},
      {"booleans",
       R"({"feature_flags":{"routing_enabled":true,"free_shared_nodes_enabled":true,"wake_refresh_enabled":false}})",
       true, false, true, true, true},
      {"numbers are not bools", R"({"feature_flags":{"routing_enabled":1,"free_traffic_quota_enabled":0}})", true, true,
       true, false, false},
      {"other keys ignored", R"({"feature_flags":{"Routing_Enabled":true,"new_thing":true}})", true, true, true, false,
       false},
  };
  for (const auto& c : cases) {
    FeatureFlags f = ParseFeatureFlags(answer(c.body).FeatureFlags);
    EXPECT_EQ(f.Present, c.present) << c.name;
    EXPECT_EQ(f.WakeRefreshEnabled, c.wake) << c.name;
    EXPECT_EQ(f.FreeTrafficQuotaEnabled, c.quota) << c.name;
    EXPECT_EQ(f.RoutingEnabled, c.routing) << c.name;
    EXPECT_EQ(f.FreeSharedNodesEnabled, c.freeShared) << c.name;
    EXPECT_FALSE(f.DedicatedNodesEnabled) << c.name;
  }
}

TEST(FeatureFlagParsing, EveryKeyReachesItsSwitch) {
  // Turning each stored key on turns exactly one switch on.
  FeatureFlags none;
  json::Value allFalse = json::EncodeValue(none);
  size_t keys = 0;
  for (auto it = allFalse.begin(); it != allFalse.end(); ++it, ++keys) {
    std::map<std::string, json::Value> raw;
    for (auto jt = allFalse.begin(); jt != allFalse.end(); ++jt) raw[jt.key()] = false;
    raw[it.key()] = true;
    json::Value got = json::EncodeValue(ParseFeatureFlags(raw));
    for (auto jt = got.begin(); jt != got.end(); ++jt) {
      EXPECT_EQ(jt.value().get<bool>(), jt.key() == it.key()) << it.key() << " vs " << jt.key();
    }
  }
  EXPECT_EQ(keys, 28u);
}

TEST(VersionParsing, Texts) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"v1.2", Version{1, 2, 0, std::nullopt}},
      {" v 1.2.3 ", Version{1, 2, 3, std::nullopt}},
      {"1.2.3-beta+5", Version{1, 2, 3, 5}},
      {"1.2.3 (117)", Version{1, 2, 3, 117}},
      {"1.2.3+build", Version{1, 2, 3, std::nullopt}},
      {"1.2.3.117", Version{1, 2, 3, 117}},
      {"1.2.3.x", Version{1, 2, 3, std::nullopt}},
      {"1.2.3.4 (9)", Version{1, 2, 3, 9}},
      {"7", Version{7, 0, 0, std::nullopt}},
      {"1.2.3.4.5", std::nullopt},
      {"V1.2", std::nullopt},
      {"1..2", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"(117)", std::nullopt},
      {"1.x.3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseVersion(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(UpdateDecisions, KindByVersions) {
  struct Case {
    const char* current;
    const char* min;
    const char* latest;
    std::optional<bool> force;
    const char* want;
  } cases[] = {
      {"1.2.3", "1.2.3", "", std::nullopt, "none"},          {"1.2.3+5", "1.2.3+6", "", std::nullopt, "forced"},
      {"1.2.3", "", "1.2.3+9", std::nullopt, "none"},        {"1.2.3 (8)", "", "1.2.3 (9)", std::nullopt, "optional"},
      {"1.2.3", "1.3", "2.0", std::nullopt, "forced"},       {"1.2.3", "1.0", "1.10.0", std::nullopt, "optional"},
      {"1.10.0", "1.9", "1.9.9", std::nullopt, "none"},      {"1.2.3", "", "", true, "forced"},
      {"garbage", "9.9", "9.9", std::nullopt, "none"},       {"garbage", "", "", true, "forced"},
      {"1.2.3", "not a version", "also not", false, "none"},
  };
  for (const auto& c : cases) {
    apirecords::AppVersionPolicy p;
    p.MinSupportedVersion = c.min;
    p.LatestVersion = c.latest;
    p.ForceUpdate = c.force;
    EXPECT_EQ(Decide(c.current, p).Kind, c.want) << c.current << " min " << c.min << " latest " << c.latest;
  }
}

TEST(UpdateDecisions, CarriesPolicyDetailsAndInstaller) {
  apirecords::AppVersionPolicy p;
  p.LatestVersion = "2.0.0";
  p.UpdateMessage = "New";
  p.UpdateMessageI18n = {{"tr", "Yeni"}};
  p.Source = "app_version";
  p.UpdateURL = "   ";
  p.AppStoreURL = " https://store.example/app ";
  apirecords::DirectDownload dl;
  dl.Version = "2.0.0";
  dl.URL = "https://dl.example/app.deb";
  dl.SHA256 = "ab";
  dl.SizeBytes = 10;
  p.DirectDownload = dl;

  UpdateDecision d = Decide("1.0.0", p);
  EXPECT_EQ(d.Kind, "optional");
  EXPECT_EQ(d.CurrentVersion, "1.0.0");
  EXPECT_EQ(d.URL, "https://store.example/app");
  ASSERT_TRUE(d.DirectDownload);  // the direct updater needs it
  EXPECT_EQ(d.DirectDownload->URL, "https://dl.example/app.deb");
  EXPECT_EQ(
      json::EncodeText(d),
      R"({"kind":"optional","currentVersion":"1.0.0","latestVersion":"2.0.0","message":"New",)"
      R"("messageI18n":{"tr":"Yeni"},"url":"https://store.example/app","source":"app_version",)"
      R"("directDownload":{"version":"2.0.0","url":"https://dl.example/app.deb","sha256":"ab","size_bytes":10}})");

  p.UpdateURL = " https://u.example ";
  d = Decide("2.0.0", p);
  EXPECT_EQ(d.Kind, "none");
  EXPECT_EQ(d.URL, "https://u.example");
  EXPECT_FALSE(d.DirectDownload);  // nothing to install when up to date
}

TEST(VersionPolicy, Resolution) {
  struct Case {
    const char* name;
    const char* body;
    const char* source;
    const char* latest;
    const char* decision;  // for current version 1.0.0
  } cases[] = {
      {"effective, other letter case",
       R"({"effective_app_version":{"product":"TAVRO","platform":"Linux","latest_version":"2.0"},"app_version":{"latest_version":"3.0"}})",
       "effective_app_version", "2.0", "optional"},
      {"effective keeps its source",
       R"({"effective_app_version":{"product":"tavro","platform":"linux","source":"rollout","latest_version":"2.0"}})",
       "rollout", "2.0", "optional"},
      {"effective with only force false",
       R"({"effective_app_version":{"product":"tavro","platform":"linux","force_update":false},"app_version":{"latest_version":"3.0"}})",
       "effective_app_version", "", "none"},
      {"effective without platform never applies",
       R"({"effective_app_version":{"product":"tavro","latest_version":"2.0"},"app_version":{"latest_version":"3.0"}})",
       "app_version", "3.0", "optional"},
      {"effective for another product",
       R"({"effective_app_version":{"product":"other","platform":"linux","latest_version":"2.0"}})", "global", "",
       "none"},
      {"empty effective skipped",
       R"({"effective_app_version":{"product":"tavro","platform":"linux"},"app_versions":{"linux":{"latest_version":"4.0"}}})",
       "app_versions", "4.0", "optional"},
      {"product policy overwrites its source",
       R"({"product_app_versions":{"tavro":{"linux":{"source":"mine","min_supported_version":"1.5"}}},"app_versions":{"linux":{"latest_version":"4.0"}}})",
       "product_app_versions", "", "forced"},
      {"product keys are exact",
       R"({"product_app_versions":{"Tavro":{"linux":{"latest_version":"2.0"}}},"app_versions":{"linux":{"latest_version":"4.0"}}})",
       "app_versions", "4.0", "optional"},
      {"platform policy",
       R"({"app_versions":{"windows":{"latest_version":"9.0"},"linux":{"source":"x","latest_version":"1.0.0"}}})",
       "app_versions", "1.0.0", "none"},
      {"single policy", R"({"app_version":{"source":"x","latest_version":"1.1"}})", "app_version", "1.1", "optional"},
      {"top-level members", R"({"latest_app_version":"1.5","min_app_version":"0.9","update_url":"https://u.example"})",
       "global", "1.5", "optional"},
      {"top-level force", R"({"force_update":true})", "global", "", "forced"},
      {"nothing at all", "{}", "global", "", "none"},
  };
  for (const auto& c : cases) {
    apirecords::AppVersionPolicy p = ResolveVersionPolicy("tavro", "linux", answer(c.body));
    EXPECT_EQ(p.Source, c.source) << c.name;
    EXPECT_EQ(p.LatestVersion, c.latest) << c.name;
    EXPECT_EQ(Decide("1.0.0", p).Kind, c.decision) << c.name;
  }
}

TEST(SnapshotBuild, MembersOfTheAnswer) {
  const base::Time now = base::Time::FromUnix(1767225600);
  Snapshot s = Build({.product = "tavro", .platform = "linux", .currentVersion = "1.0.0", .fetchedAt = now}, answer(R"({
    "maintenance_mode": true, "maintenance_message": "  Back soon \n",
    "monetization": {"region_tier": "t2", "paywall": {"variant": " b "}},
    "geoasset_urls": {"geoip": "https://g.example/ip"},
    "probe_targets": {"tcp": {"host": "p.example"}, "https": [" HTTPS://A.example/ ", "https://a.example/",
                      "http://b.example/", "HTTPS://A.example/", ""]},
    "api_domains": [{"url": "https://api2.example", "priority": 2}],
    "client_reporting": {"analytics_uid": "u-1", "policy_version": 3},
    "diagnostics_request": {"id": "dr-1", "status": "pending", "expires_at": "2027-01-02T00:00:00Z"},
    "feature_flags": {"routing_enabled": true, "extra": 5}
  })"));
  EXPECT_EQ(s.FetchedAt, now);
  EXPECT_FALSE(s.FromCache);
  EXPECT_TRUE(s.MaintenanceMode);
  EXPECT_EQ(s.MaintenanceMessage, "Back soon");
  EXPECT_EQ(s.RegionTier, "t2");
  EXPECT_EQ(s.PaywallVariant, "b");
  EXPECT_EQ(s.GeoAssetURLs.GeoIP, "https://g.example/ip");
  EXPECT_EQ(s.GeoAssetURLs.GeoSite, "");
  EXPECT_EQ(s.ProbeTargets, (std::vector<std::string>{"HTTPS://A.example/", "https://a.example/"}));
  ASSERT_EQ(s.APIDomains.size(), 1u);
  ASSERT_TRUE(s.ClientReporting);
  EXPECT_EQ(s.ClientReporting->AnalyticsUID, "u-1");  // kept in memory, never cached
  ASSERT_TRUE(s.DiagnosticsRequest);
  EXPECT_TRUE(s.Flags.RoutingEnabled);
  ASSERT_TRUE(s.RawFlags);
  EXPECT_EQ(s.RawFlags->at("extra"), json::Value(5));
  EXPECT_EQ(s.Update.Kind, "none");
  EXPECT_EQ(s.Policy.Source, "global");
}

TEST(SnapshotBuild, ProbeTargetsFallBackToDefaults) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"no block", "{}"},
      {"no https list", R"({"probe_targets":{"dns":{"query":"x"}}})"},
      {"nothing qualifies", R"({"probe_targets":{"https":["http://a.example/"," ","ftp://b"]}})"},
  };
  for (const auto& c : cases) {
    Snapshot s = Build({.product = "tavro", .platform = "linux", .currentVersion = "1.0.0"}, answer(c.body));
    EXPECT_EQ(s.ProbeTargets, DefaultProbeTargets()) << c.name;
  }
  ASSERT_EQ(DefaultProbeTargets().size(), 3u);
  for (const auto& t : DefaultProbeTargets()) EXPECT_TRUE(t.rfind("https://", 0) == 0) << t;
  EXPECT_NE(DefaultProbeTargets()[2].find("/generate_204"), std::string::npos);
}

}  // namespace
}  // namespace tavro::appconfig
