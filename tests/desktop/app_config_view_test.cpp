// The remote configuration as the interface reads it, from a whole App
// against the stand-in service: the first read of a process fetches it, later
// reads do not; a failed fetch still answers, with the error.
#include "app_fixture.h"
#include "desktop/app_config_view.h"
#include "desktop/app_error.h"
#include "version/version.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

class AppConfigView : public AppFixture {
 protected:
  int configFetches() const { return service_->Count("GET", "/client/config"); }
};

TEST_F(AppConfigView, TheFirstReadFetchesLaterReadsAnswerTheSnapshot) {
  build();
  const auto ctx = base::Background();
  // Fetches are counted relative to this value, so those made during build() do not matter.
  const int before = configFetches();
  auto first = app_->GetAppConfig(ctx);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(configFetches(), before + 1);
  json::Value v = json::EncodeValue(*first);
  EXPECT_EQ(v["channel"], version::AppChannel());
  EXPECT_EQ(v["version"], version::AppVersion());
  EXPECT_EQ(v["fetched"], true);
  EXPECT_EQ(v["fromCache"], false);
  EXPECT_FALSE(v.value("fetchedAt", "").empty());
  EXPECT_EQ(v["update"]["kind"], "optional") << v.dump();
  EXPECT_EQ(v["update"]["latestVersion"], "1.1.8");
  // The whole object is compared: with no maintenance on, only "active" is written and no message
  // key appears.
  EXPECT_EQ(v["maintenance"], (json::Value{{"active", false}}));
  EXPECT_EQ(v["flags"]["present"], true);
  EXPECT_EQ(v["flags"]["cryptoPaymentEnabled"], false);
  EXPECT_FALSE(v.contains("error"));
  // Every flag key is written.
  EXPECT_EQ(v["flags"].size(), 21u) << v["flags"].dump();

  auto second = app_->GetAppConfig(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(configFetches(), before + 1);
  // Equality covers the complete JSON, fetchedAt included, so the second answer must be the same
  // snapshot.
  EXPECT_EQ(json::EncodeValue(*second), v);
  // A refresh always asks the service.
  (void)app_->RefreshAppConfig(ctx);
  EXPECT_EQ(configFetches(), before + 2);
}

TEST_F(AppConfigView, TheServicesProbeTargetsReachTheView) {
  standin::Options o;
  o.probe_targets = {"https://probe-a.test/", "https://probe-b.test/x"};
  auto s = standin::Service::Start(o);
  ASSERT_TRUE(s) << s.error().Text();
  // The replacement goes in before build(), so the App is created with this service in place and
  // reads its targets on the first fetch.
  service_ = std::move(*s);
  build();
  auto cfg = app_->GetAppConfig(base::Background());
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->ProbeTargets);
  EXPECT_EQ(*cfg->ProbeTargets, o.probe_targets);
}

// The parameters have two sources: the argument decides whether keeping connected is on, and the
// remote flag decides about the refresh on wake.
TEST_F(AppConfigView, KeepConnectedAsksForWakeRefreshAsTheRemoteFlagSays) {
  build();
  const auto ctx = base::Background();
  (void)app_->RefreshAppConfig(ctx);
  EXPECT_EQ(AppTestPeer::configView(*app_).KeepConnectedParams(true).wake_refresh_enabled, std::optional<bool>(true));  // the flag's default
  service_->Always("GET", "/client/config",
                   standin::Action{.body = std::string(R"({"feature_flags":{"wake_refresh_enabled":false}})")});
  // A refresh returns its output directly and not as a result, so an empty Error text is the sign
  // of success.
  ASSERT_TRUE(app_->RefreshAppConfig(ctx).Error.empty());
  auto p = AppTestPeer::configView(*app_).KeepConnectedParams(true);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.wake_refresh_enabled, std::optional<bool>(false));
}

TEST_F(AppConfigView, AFailedFetchAnswersTheCurrentSnapshotWithTheError) {
  build();
  service_->Always("GET", "/client/config", standin::Action{.status = 503, .body = std::string(R"({"error":"down"})")});
  AppConfigOutput out = app_->RefreshAppConfig(base::Background());
  ASSERT_FALSE(out.Error.empty());
  // Error holds the JSON text of an AppError record, so the page can parse it and branch on its
  // kind.
  auto rec = AppError::Parse(out.Error);
  ASSERT_TRUE(rec) << out.Error;
  EXPECT_FALSE(rec->Kind.empty()) << out.Error;
  EXPECT_EQ(out.Fetched, false);
  // The answer is still usable without any fetched configuration, since the running version is
  // known locally.
  EXPECT_EQ(out.Update.CurrentVersion, version::AppVersion());
  // The failed first read still counts as the process's refresh.
  const int fetches = configFetches();
  auto again = app_->GetAppConfig(base::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(configFetches(), fetches);
  // The error belongs to the call that failed and is not kept in the snapshot, so a later read
  // comes back without it.
  EXPECT_TRUE(again->Error.empty());
}

// The two signed-out calls follow each other directly, well inside the minute, so the second must
// not fetch again.
TEST_F(AppConfigView, TheForegroundRefreshesOnceAMinuteAndReportsTheSession) {
  build();
  const auto ctx = base::Background();
  const int before = configFetches();
  ForegroundOutput first = app_->OnForeground(ctx);
  EXPECT_EQ(configFetches(), before + 1);
  EXPECT_TRUE(first.AppConfig.Fetched);
  EXPECT_FALSE(first.UnreadKnown);  // signed out: no messages are asked for
  ForegroundOutput second = app_->OnForeground(ctx);
  EXPECT_EQ(configFetches(), before + 1);
  json::Value v = json::EncodeValue(second);
  EXPECT_TRUE(v.contains("appConfig"));
  EXPECT_TRUE(v.contains("session"));
  EXPECT_FALSE(v.contains("checkout"));
  // Each refresh hands the daemon the keep-connected parameters.
  const auto methods = daemonMethods();
  // Only a lower bound is checked, because the number of calls to the daemon is not fixed here.
  EXPECT_GE(std::count(methods.begin(), methods.end(), "SetKeepConnected"), 1);

  // Signed in, the unread count of the first message page comes along.
  ASSERT_TRUE(app_->EnsureSession(ctx));
  ASSERT_TRUE(app_->VerifyLoginCode(ctx, "someone@example.com", standin::Service::kLoginCode));
  ForegroundOutput signedIn = app_->OnForeground(ctx);
  EXPECT_TRUE(signedIn.UnreadKnown);
  // This is the total over the whole test, so it also shows that the earlier calls asked for no
  // messages.
  EXPECT_EQ(service_->Count("GET", "/client/messages"), 1);
}

TEST_F(AppConfigView, AForcedUpdateOrMaintenanceBlocksConnecting) {
  build();
  const auto ctx = base::Background();
  (void)app_->RefreshAppConfig(ctx);
  EXPECT_FALSE(AppTestPeer::configView(*app_).ConnectionBlocked());
  struct Case {
    const char* config;
    const char* kind;
    const char* message;
    const char* detail;
  };
  // In the first row the minimum is 98.0.0, so the update is forced: the address goes into Detail
  // and the message takes its default text. In the second row the service's own message is used
  // and Detail stays empty.
  const Case cases[] = {
      {R"({"latest_app_version":"99.0.0","min_app_version":"98.0.0","update_url":"https://zelmar.app/dl"})",
       "forced_update", "update required", "https://zelmar.app/dl"},
      {R"({"latest_app_version":"99.0.0","min_app_version":"98.0.0","update_message":"Please update"})",
       "forced_update", "Please update", ""},
      {R"({"maintenance_mode":true})", "maintenance", "maintenance", ""},
      {R"({"maintenance_mode":true,"maintenance_message":"Back at noon"})", "maintenance", "Back at noon", ""},
  };
  for (const auto& c : cases) {
    service_->Reset();
    service_->Always("GET", "/client/config", standin::Action{.body = std::string(c.config)});
    ASSERT_TRUE(app_->RefreshAppConfig(ctx).Error.empty()) << c.config;
    // The error is held in a local variable while the pointer taken from it is in use.
    base::Error e = AppTestPeer::configView(*app_).ConnectionBlocked();
    const AppError* a = AsAppError(e);
    ASSERT_NE(a, nullptr) << c.config;
    EXPECT_EQ(a->Kind, c.kind) << c.config;
    EXPECT_EQ(a->Message, c.message) << c.config;
    EXPECT_EQ(a->Detail, c.detail) << c.config;
    // Maintenance also carries a network code and a help topic and may be retried. These values
    // match the S1 row in the table of network codes.
    if (a->Kind == "maintenance") {
      EXPECT_EQ(a->NetworkCode, "S1");
      EXPECT_EQ(a->HelpID, 110);
      EXPECT_TRUE(a->Retryable);
    }
  }
}

}  // namespace
}  // namespace tavro::desktop
