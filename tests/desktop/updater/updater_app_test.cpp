// The updater's page methods on a whole App: without an offer nothing
// starts, an install before the download is ready is refused, and each user
// action leaves its journal record.
#include "desktop/app_error.h"
#include "desktop/app_fixture.h"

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

}  // namespace
}  // namespace tavro::desktop
