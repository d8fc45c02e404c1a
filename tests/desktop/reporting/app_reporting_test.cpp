// The page reaches the reporting preferences and consent through the bridge
// of a whole App, and a damaged reporting file starts over with consent
// pending instead of leaving reporting off.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_backend.h"
#include "base/files.h"
#include "desktop/app_fixture.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "desktop/reporting/reporting_hooks.h"
#include "reporting/manager.h"

namespace tavro::desktop {
namespace {

// Sends the page's calls through a backend in front of a real App. A test must run
// buildWithReporting first, because call dereferences the app_ that the build sets up.
class AppReporting : public testing_support::AppFixture {
 protected:
  void buildWithReporting() {
    AppOptions o;
    // No background flush loop runs, so the reporting state changes through the calls the test
    // makes itself.
    o.reportingFlushLoop = false;
    build(std::move(o));
  }
  base::Result<json::Value> call(const std::string& method, json::Value args = json::Value::array()) {
    // The backend lives for one call. Preferences set by one call and read by the next must
    // therefore be held by the App.
    shell::AppBackend backend(*app_, nullptr);
    return backend.Call(base::Background(), method, args);
  }
};

TEST_F(AppReporting, ThePageReadsAndSetsItsChoicesThroughTheBridge) {
  buildWithReporting();
  // InitializeReporting returns an Error that is true on failure, so ASSERT_FALSE means it
  // succeeded.
  ASSERT_FALSE(app_->InitializeReporting());
  auto prefs = call("GetReportingPreferences");
  ASSERT_TRUE(prefs) << prefs.error().Text();
  // The whole object is compared, so an added, missing or renamed field fails the test as well.
  EXPECT_EQ(*prefs, json::Value::parse(
                        R"({"usage_analytics":false,"crash_reports":false,"consent_version":0,"needs_consent":true})"));
  // The arguments are positional: true becomes usage_analytics and false becomes crash_reports, as
  // the second read shows.
  ASSERT_TRUE(call("SetReportingPreferences", json::Value::array({true, false})));
  ASSERT_TRUE(call("AcknowledgeReportingConsent"));
  prefs = call("GetReportingPreferences");
  ASSERT_TRUE(prefs);
  EXPECT_EQ(*prefs, json::Value::parse(
                        R"({"usage_analytics":true,"crash_reports":false,"consent_version":1,"needs_consent":false})"));
  auto tracked = call("TrackFeatureUse", json::Value::array({"share"}));
  ASSERT_TRUE(tracked);
  EXPECT_TRUE(tracked->is_null());
  EXPECT_FALSE(call("SetReportingPreferences", json::Value::array({"yes", false})));  // a wrong argument type

  // With consent given the request leaves AnalyticsConsent unset and carries the install id
  // instead.
  auto activity = AppTestPeer::reporting(*app_).activityRequest("paywall_shown", "home", "", "");
  EXPECT_FALSE(activity.AnalyticsConsent);
  EXPECT_EQ(activity.InstallID, AppTestPeer::reporting(*app_).manager()->InstallID());
}

TEST_F(AppReporting, ADamagedReportingFileStartsOverWithConsentPending) {
  // The damaged file has to be in place before the App is built and reads it. "{damaged" is not
  // valid JSON.
  std::filesystem::create_directories(dataDir() + "/reporting");
  ASSERT_FALSE(base::WriteFileInPlace(dataDir() + "/reporting/reporting.json", "{damaged"));
  buildWithReporting();
  ASSERT_FALSE(app_->InitializeReporting());
  // The unreadable content is kept under the .bad name, and initialization still succeeds.
  EXPECT_TRUE(base::FileExists(dataDir() + "/reporting/reporting.json.bad"));
  auto prefs = app_->GetReportingPreferences(base::Background());
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(prefs->needs_consent);
  auto log = base::ReadFile(logsDir() + "/zelmar-desktop.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("reporting state damaged"), std::string::npos);
}

TEST_F(AppReporting, WithoutInitializationThePageHearsReportingUnavailable) {
  buildWithReporting();
  EXPECT_EQ(app_->GetReportingPreferences(base::Background()).error().Text(), "reporting unavailable");
  // The page hears an application error (it then has no preferences), not
  // a method the backend lacks.
  auto prefs = call("GetReportingPreferences");
  ASSERT_FALSE(prefs);
  // The error text that crosses the bridge is itself a serialized AppError, so the page can read a
  // kind from it.
  auto record = AppError::Parse(prefs.error().Text());
  ASSERT_TRUE(record) << prefs.error().Text();
  EXPECT_EQ(record->Kind, "internal");
}

}  // namespace
}  // namespace tavro::desktop
