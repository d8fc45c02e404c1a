// Desktop settings in a whole App: the file, and what a save tells the
// stand-in daemon and the stand-in service.
#include <algorithm>

#include "app_fixture.h"
#include "base/files.h"
#include "desktop/settings/desktop_settings.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

class AppSettings : public AppFixture {
 protected:
  void writeSettings(const std::string& text) {
    ASSERT_FALSE(base::MakeDirs(dataDir(), 0700));
    ASSERT_FALSE(base::WriteFileAtomic(dataDir() + "/desktop-settings.json", text));
  }
  size_t count(const std::string& method) const {
    auto m = daemonMethods();
    return static_cast<size_t>(std::count(m.begin(), m.end(), method));
  }
  const base::Context ctx_;
};

TEST_F(AppSettings, FileReadsWithDerivedValuesAndByteOrderMark) {
  writeSettings("\xEF\xBB\xBF{\"killSwitchEnabled\": true}");
  build();
  auto s = app_->GetDesktopSettings(ctx_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->KillSwitchEnabled);
  EXPECT_FALSE(s->AllowLANEnabled);
  EXPECT_TRUE(s->KeepConnectedEnabled);
  EXPECT_FALSE(s->AutoReconnectEnabled);
  EXPECT_FALSE(s->NotificationsEnabled);
  EXPECT_EQ(s->DNSOption, "default");
  EXPECT_EQ(s->PreferredProtocol, "auto");
  EXPECT_EQ(s->Language, "en");

  // One mark is skipped; a second one is part of the text and fails it.
  writeSettings("\xEF\xBB\xBF\xEF\xBB\xBF{\"killSwitchEnabled\": true}");
  EXPECT_FALSE(app_->GetDesktopSettings(ctx_));
}

TEST_F(AppSettings, MissingFileGivesDefaultsAndCorruptFileAnError) {
  build();
  auto s = app_->GetDesktopSettings(ctx_);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, defaultDesktopSettings());

  writeSettings("{not json");
  auto bad = app_->GetDesktopSettings(ctx_);
  ASSERT_FALSE(bad);
  ASSERT_NE(AsAppError(bad.error()), nullptr);
  EXPECT_EQ(AsAppError(bad.error())->Kind, "internal");
}

TEST_F(AppSettings, SaveSendsPolicyOnlyOnKillSwitchOrLANChangeAndKeepConnectedAlways) {
  build();
  // Keep-connected recovery also needs the remote flag; the refresh hands
  // the daemon its keep-connected choice once itself.
  (void)app_->RefreshAppConfig(ctx_);
  daemon_->AwaitRequests(0);
  const size_t refreshKeep = count("SetKeepConnected");
  EXPECT_EQ(refreshKeep, 1u);
  DesktopSettingsOutput s = defaultDesktopSettings();
  s.KillSwitchEnabled = true;  // LAN not chosen: it follows the kill switch
  s.AllowLANEnabled = true;
  auto saved = app_->SaveDesktopSettings(ctx_, s);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(saved->AllowLANEnabled);
  EXPECT_EQ(count("UpdateTunnelPolicy"), 1u);
  EXPECT_EQ(lastParams("UpdateTunnelPolicy"), (json::Value{{"allowLAN", false}, {"killSwitch", true}}));
  EXPECT_EQ(count("SetKeepConnected"), refreshKeep + 1);
  EXPECT_EQ(lastParams("SetKeepConnected").value("enabled", false), true);

  // The file holds what was returned, indented by two blanks, no final newline.
  auto file = base::ReadFile(dataDir() + "/desktop-settings.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, json::DumpIndented(json::EncodeValue(*saved), 2));

  // Only the language: no policy, keep-connected again.
  DesktopSettingsOutput lang = *saved;
  lang.Language = "tr";
  ASSERT_TRUE(app_->SaveDesktopSettings(ctx_, lang));
  EXPECT_EQ(count("UpdateTunnelPolicy"), 1u);
  EXPECT_EQ(count("SetKeepConnected"), refreshKeep + 2);

  // Keep-connected switched off by the user reaches the daemon.
  DesktopSettingsOutput off = lang;
  off.KeepConnectedEnabled = false;
  off.KeepConnectedExplicit = true;
  ASSERT_TRUE(app_->SaveDesktopSettings(ctx_, off));
  EXPECT_EQ(count("UpdateTunnelPolicy"), 1u);
  EXPECT_EQ(lastParams("SetKeepConnected").value("enabled", true), false);
}

TEST_F(AppSettings, FailedPolicyUpdateWritesNothing) {
  build();
  standin::Scenario sc;
  standin::Fault f;
  f.method = "UpdateTunnelPolicy";
  f.code = "denied";
  f.message = "policy refused";
  sc.faults.push_back(f);
  daemon_->SetScenario(sc);
  DesktopSettingsOutput s = defaultDesktopSettings();
  s.KillSwitchEnabled = true;
  auto saved = app_->SaveDesktopSettings(ctx_, s);
  ASSERT_FALSE(saved);
  EXPECT_NE(AsAppError(saved.error()), nullptr);
  EXPECT_FALSE(base::FileExists(dataDir() + "/desktop-settings.json"));
  EXPECT_EQ(count("SetKeepConnected"), 0u);
}

// The Accept-Language of the next request to the service.
std::string acceptLanguageOfNextRequest(App& app, standin::Service& svc) {
  svc.ClearRequests();
  (void)app.apiClient().Ping(base::Background());
  for (const auto& r : svc.Requests()) return r.Header("Accept-Language");
  return "<no request>";
}

TEST_F(AppSettings, LanguageDecidesAcceptLanguageAtStartAndAfterASave) {
  writeSettings("{\"language\": \"tr\"}");
  build();
  EXPECT_EQ(acceptLanguageOfNextRequest(*app_, *service_), api::AcceptLanguageFor("tr"));

  DesktopSettingsOutput s = *app_->GetDesktopSettings(ctx_);
  s.Language = "zh";
  ASSERT_TRUE(app_->SaveDesktopSettings(ctx_, s));
  EXPECT_EQ(acceptLanguageOfNextRequest(*app_, *service_), api::AcceptLanguageFor("zh"));
  EXPECT_NE(api::AcceptLanguageFor("zh"), api::AcceptLanguageFor("tr"));
}

TEST_F(AppSettings, CorruptFileLeavesTheClientsDefaultLanguage) {
  writeSettings("[1,2");
  build();
  // The client's own default: no Accept-Language of ours (not even "en").
  EXPECT_EQ(acceptLanguageOfNextRequest(*app_, *service_), "");
}

}  // namespace
}  // namespace tavro::desktop
