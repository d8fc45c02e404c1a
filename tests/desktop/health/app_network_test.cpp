// The page's network methods on a whole App of this platform: the status
// the Linux source gives, a parked node's "V2", the captive-portal login
// through the guarded opener with its journal records, and the date and time
// settings that this platform cannot open.
#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/app_fixture.h"
#include "desktop/app_test_peer.h"
#include "desktop/health/network_watch.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

// Adds nothing to AppFixture but a suite name. Each test calls build() itself, so options, files
// or an opener can be put in place first.
class AppNetwork : public AppFixture {};

TEST_F(AppNetwork, StatusOfThisPlatform) {
  build({.startWatchers = false});
  const auto s = app_->GetNetworkStatus(base::Background());
  // The whole JSON text is compared, so the key names, their order and the empty string written
  // for kNone all have to stay as they are.
  EXPECT_EQ(json::Dump(json::EncodeValue(s)),
            R"({"code":"","available":true,"authRequired":false,"recovered":false,"clockChanged":false})");
  NetworkWatch& watch = AppTestPeer::network(*app_);
  EXPECT_FALSE(watch.DeviceNetworkUnavailable());
  EXPECT_EQ(watch.NetworkType(), "unknown");

  // A parked switch reads "V2" until a user stop forgets it.
  watch.Park(NetworkConnection{"nl-1", "independent"});
  // Parking changes the code alone: availability still follows the device's own state, so "V2"
  // stands beside available true.
  EXPECT_EQ(json::Dump(json::EncodeValue(app_->GetNetworkStatus(base::Background()))),
            R"({"code":"V2","available":true,"authRequired":false,"recovered":false,"clockChanged":false})");
  // The test sets up no connection, so a parked node is enough for the App to count as being in a
  // VPN context.
  EXPECT_TRUE(AppTestPeer::vpnNetworkContext(*app_));
  AppTestPeer::cancelConnectionRuns(*app_);
  EXPECT_EQ(app_->GetNetworkStatus(base::Background()).Code, networkstatus::Code::kNone);
}

TEST_F(AppNetwork, CaptivePortalLoginOpensThePlainCheckAddressOnly) {
  build({.startWatchers = false});
  // base::Error tests true when it holds a failure, so EXPECT_FALSE here means that the open
  // succeeded.
  EXPECT_FALSE(app_->OpenNetworkLogin(base::Background()));
  ASSERT_EQ(opened_.size(), 1u);
  // The opener receives the program and the address as separate arguments. Comparing the whole
  // vector also rejects an extra argument.
  EXPECT_EQ(opened_[0], (std::vector<std::string>{"/usr/bin/xdg-open", "http://www.msftconnecttest.com/connecttest.txt"}));
  // The checks below run only for a matching record. Without this flag a missing record would let
  // the test pass unchecked.
  bool found = false;
  for (const auto& j : journal()) {
    if (j.value("event", "") != "open_captive_portal_login") continue;
    found = true;
    EXPECT_EQ(j.value("level", ""), "info");
    EXPECT_EQ(j.value("cat", ""), "ui");
    EXPECT_EQ(j["fields"].value("result", ""), "opened");
    EXPECT_EQ(j["fields"].value("url", ""), "http://www.msftconnecttest.com/connecttest.txt");
  }
  EXPECT_TRUE(found);
}

TEST_F(AppNetwork, AFailedOpenIsReportedAndJournalled) {
  AppOptions o;
  o.startWatchers = false;
  // Fails without running anything, so the result does not depend on what is installed on the
  // machine.
  o.opener = [](const std::vector<std::string>&) { return base::Error::New("xdg-open: not found"); };
  build(std::move(o));
  base::Error err = app_->OpenNetworkLogin(base::Background());
  ASSERT_TRUE(err);
  // rfind from position 0 yields 0 only if the text begins with the prefix. The page gets a
  // structured record, while the journal keeps the opener's plain text.
  EXPECT_EQ(err.Text().rfind("{\"kind\":", 0), 0u) << "the page's error record: " << err.Text();
  bool found = false;
  for (const auto& j : journal()) {
    if (j.value("event", "") != "open_captive_portal_login") continue;
    found = true;
    EXPECT_EQ(j.value("level", ""), "warn");
    EXPECT_EQ(j["fields"].value("result", ""), "failed");
    EXPECT_EQ(j["fields"].value("error", ""), "xdg-open: not found");
  }
  EXPECT_TRUE(found);
}

TEST_F(AppNetwork, DateAndTimeSettingsAreUnavailable) {
  build({.startWatchers = false});
  base::Error err = app_->OpenDateTimeSettings(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "date and time settings unavailable");
  // The refusal comes back without a call to the opener.
  EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace tavro::desktop

namespace tavro::desktop {
namespace {

TEST_F(AppNetwork, NetworkFailureLines) {
  ASSERT_FALSE(base::MakeDirs(dataDir(), 0700));
  // The setting has to be on disk before build(), so that the App starts with diagnostic logs
  // enabled.
  ASSERT_FALSE(base::WriteFileAtomic(dataDir() + "/desktop-settings.json", R"({"diagnosticLogsEnabled":true})"));
  build({.startWatchers = false});
  auto f = networkstatus::NewFailure(networkstatus::Code::kNoInternet, networkstatus::State{}, "https://api-a.test/api/v1/",
                                     base::Error::New("dial tcp: connection refused"));
  // Printed in seconds: 1500 ms becomes "elapsed=1.5s" in the line checked below.
  f->Elapsed = std::chrono::milliseconds(1500);
  f->Evidence = "probe_cert_date";
  base::Error shown = AppTestPeer::networkFailure(*app_, networkstatus::FailureError(f));
  EXPECT_EQ(mapError(shown).NetworkCode, "N2");
  AppTestPeer::logNetworkFailure(*app_, base::Error::New("plain failure"));  // an unclassified failure: "A1"
  AppError denied;
  denied.Kind = "access_denied";
  AppTestPeer::logNetworkFailure(*app_, denied.AsError());  // no network code: no line
  const std::string log = base::ReadFile(logsDir() + "/zelmar-desktop.log").value_or("");
  EXPECT_NE(log.find("network class=N2 entry=https://api-a.test/api/v1/ elapsed=1.5s "
                     "state={Known:false Available:false Internet:false Interface: Type:} "
                     "cause=dial tcp: connection refused evidence=probe_cert_date"),
            std::string::npos)
      << log;
  // A plain error brings no entry of its own, so the line names the App's active base URL, and
  // here the entry follows the state.
  EXPECT_NE(log.find("network class=A1 state={Known:false Available:false Internet:false Interface: Type:} entry=" +
                     app_->apiClient().ActiveBaseURL() + " cause=plain failure"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("access_denied"), std::string::npos);
}

}  // namespace
}  // namespace tavro::desktop
