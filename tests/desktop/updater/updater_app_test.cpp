// The updater's page methods on a whole App: without an offer nothing
// starts, an install before the download is ready is refused, and each user
// action leaves its journal record.
#include <openssl/sha.h>

#include <thread>

#include <fmt/format.h>

#include "desktop/app_error.h"
#include "desktop/app_fixture.h"
#include "test_support/eventually.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

class UpdaterApp : public AppFixture {};

TEST_F(UpdaterApp, WithoutAnOfferNothingStartsAndAnEarlyInstallIsRefused) {
  build();
  const auto ctx = base::Background();
  (void)app_->RefreshAppConfig(ctx);
  auto started = app_->StartDirectUpdate(ctx);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "direct update unavailable");
  EXPECT_EQ(app_->GetDirectUpdateStatus(ctx).State, "idle");

  auto installed = app_->InstallDirectUpdate(ctx);
  ASSERT_FALSE(installed);
  EXPECT_EQ(app_->GetDirectUpdateStatus(ctx).State, "idle");
  EXPECT_EQ(app_->CancelDirectUpdate(ctx).State, "idle");

  std::vector<json::Value> records;
  for (const auto& r : journal()) {
    if (r.value("event", "") == "direct_update") records.push_back(r);
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["fields"]["action"], "install");
  EXPECT_EQ(records[0]["fields"]["state"], "idle");
  EXPECT_EQ(records[1]["level"], "info");
  EXPECT_EQ(records[1]["fields"]["action"], "cancel");
}

TEST_F(UpdaterApp, TheOfferedPackageIsDownloadedVerifiedAndOpenedWithTheDesktopsHandler) {
  using testing_support::ScopedEnv;
  const std::string payload(150000, 'p');
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), md);
  std::string sha;
  for (unsigned char c : md) sha += fmt::format("{:02x}", c);
  const std::string caFile = tmp_.File("update-ca.pem");
  ASSERT_FALSE(base::WriteFileInPlace(caFile, service_->CACertPEM()));
  ScopedEnv host("TAVRO_UPDATE_HOST", "127.0.0.1:" + std::to_string(service_->Port()));
  ScopedEnv ca("TAVRO_UPDATE_CA_FILE", caFile);
  const std::string url =
      fmt::format("https://127.0.0.1:{}/api/v1/dl/zelmar-vpn_1.2.0_amd64.deb", service_->Port());
  json::Value config{{"app_version",
                      {{"latest_version", "99.2.0"},
                       {"min_supported_version", "1.0.0"},
                       {"direct_download",
                        {{"version", "99.2.0"}, {"url", url}, {"sha256", sha},
                         {"size_bytes", static_cast<int64_t>(payload.size())}}}}}};
  service_->Always("GET", "/client/config", standin::Action{.body = config.dump()});
  service_->Always("GET", "/dl/zelmar-vpn_1.2.0_amd64.deb", standin::Action{.body = payload});
  build();
  const auto ctx = base::Background();
  ASSERT_TRUE(app_->RefreshAppConfig(ctx).Error.empty());

  auto started = app_->StartDirectUpdate(ctx);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(started->Version, "99.2.0");
  UpdateStatus st;
  ASSERT_TRUE(::tavro::test::Eventually(
      [&] {
        st = app_->GetDirectUpdateStatus(ctx);
        return st.State != "downloading" && st.State != "verifying";
      },
      std::chrono::seconds(20), std::chrono::milliseconds(5)));
  ASSERT_EQ(st.State, "ready") << st.ErrorCode;
  EXPECT_TRUE(opened_.empty());

  auto installed = app_->InstallDirectUpdate(ctx);
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(installed->State, "installing");
  const std::string path = dataDir() + "/updates/zelmar-vpn_1.2.0_amd64.deb";
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], (std::vector<std::string>{"/usr/bin/xdg-open", path}));
  std::vector<std::string> actions;
  for (const auto& r : journal()) {
    if (r.value("event", "") == "direct_update") actions.push_back(r["fields"].value("action", ""));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"start", "install"}));
}

}  // namespace
}  // namespace tavro::desktop
