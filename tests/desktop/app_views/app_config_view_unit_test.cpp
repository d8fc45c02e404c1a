// The remote configuration view over hooks: when it refreshes, what a fetched
// snapshot is handed to, the foreground call's parts and the connect block.
#include "desktop/app_config_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/app_error.h"

namespace tavro::desktop {
namespace {

// The view over a snapshot the test edits, with hooks that note each call.
struct ViewRig {
  base::FakeClock clock;
  std::optional<appconfig::Snapshot> snapshot = appconfig::Snapshot{};
  base::Error refreshErr;
  uint64_t generation = 7;
  bool generationMovesDuringRefresh = false;
  bool signedIn = true;
  int refreshes = 0;
  std::vector<std::string> calls;
  AppConfigView view{AppConfigViewOptions{
      .clock = &clock,
      .current = [this] { return snapshot; },
      .refresh =
          [this](const base::Context&) {
            ++refreshes;
            if (generationMovesDuringRefresh) ++generation;
            return appconfig::RefreshOutcome{*snapshot, refreshErr};
          },
      .generation = [this] { return generation; },
      .refreshFailed = [this](const base::Error& err) { calls.push_back("failed " + err.Text()); },
      .log = [this](const std::string& line) { calls.push_back("log " + line); },
      .applySessionConfig =
          [this](const appconfig::Snapshot&, uint64_t g) { calls.push_back("session " + std::to_string(g)); },
      .applyFlags = [this](const appconfig::FeatureFlags&) { calls.push_back("flags"); },
      .track =
          [this](const std::string& event, const json::Value& p) { calls.push_back("track " + event + json::Dump(p)); },
      .unreadCount = [this](const base::Context&) -> std::optional<int64_t> {
        if (!signedIn) return std::nullopt;
        return 3;
      },
      .foregroundRouting = [this](const base::Context&) { calls.push_back("routing"); },
      .sessionState = [] { return SessionStateOutput{}; },
      .checkoutStatus = []() -> std::optional<json::Value> { return json::Value{{"state", "pending"}}; },
  }};
  const base::Context ctx;
};

TEST(AppConfigView, TheFirstReadRefreshesAndAFetchedSnapshotIsHandedOn) {
  ViewRig rig;
  rig.snapshot->Update.Kind = "none";
  rig.snapshot->Update.Source = "platform";
  rig.snapshot->Update.CurrentVersion = "1.2.3";
  rig.snapshot->Update.LatestVersion = "not a version";
  AppConfigOutput first = rig.view.Get(rig.ctx);
  EXPECT_EQ(rig.refreshes, 1);
  EXPECT_TRUE(first.Error.empty());
  EXPECT_EQ(rig.calls, (std::vector<std::string>{
                           "session 7",
                           "log version policy source=platform decision=none current_parse=true latest_parse=false "
                           "min_parse=false",
                           "flags",
                       }));
  rig.view.Get(rig.ctx);
  EXPECT_EQ(rig.refreshes, 1);  // later reads answer the current snapshot

  // A session that changed during the refresh does not get its snapshot.
  rig.calls.clear();
  rig.generationMovesDuringRefresh = true;
  rig.view.Refresh(rig.ctx);
  ASSERT_EQ(rig.calls.size(), 2u);
  EXPECT_EQ(rig.calls[1], "flags");
  rig.snapshot->Update.Source = "somewhere else";
  rig.view.Refresh(rig.ctx);
  ASSERT_GE(rig.calls.size(), 2u);
  EXPECT_NE(rig.calls[rig.calls.size() - 2].find("source=unknown"), std::string::npos);
}

TEST(AppConfigView, AFailedRefreshAnswersTheSnapshotWithTheError) {
  ViewRig rig;
  rig.refreshErr = base::Error::New("offline");
  AppConfigOutput out = rig.view.Refresh(rig.ctx);
  ASSERT_FALSE(out.Error.empty());
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"failed offline", "log app config refresh failed: offline"}));
  // The failed refresh still counts as the process's first one.
  rig.view.Get(rig.ctx);
  EXPECT_EQ(rig.refreshes, 1);
}

TEST(AppConfigView, ForegroundRefreshesOnlyAfterAMinute) {
  ViewRig rig;
  ForegroundOutput first = rig.view.Foreground(rig.ctx);  // never refreshed: refreshes
  EXPECT_EQ(rig.refreshes, 1);
  EXPECT_EQ(rig.calls.front(), R"(track app_open{"cold":false})");
  EXPECT_EQ(rig.calls.back(), "routing");
  EXPECT_TRUE(first.UnreadKnown);
  EXPECT_EQ(first.UnreadCount, 3);
  ASSERT_TRUE(first.Checkout);
  EXPECT_EQ(json::Dump(*first.Checkout), R"({"state":"pending"})");

  rig.clock.Advance(AppConfigView::kForegroundRefreshAge - std::chrono::seconds(1));
  rig.signedIn = false;
  ForegroundOutput second = rig.view.Foreground(rig.ctx);
  EXPECT_EQ(rig.refreshes, 1);
  EXPECT_FALSE(second.UnreadKnown);
  EXPECT_EQ(second.UnreadCount, 0);
  rig.clock.Advance(std::chrono::seconds(1));
  rig.view.Foreground(rig.ctx);
  EXPECT_EQ(rig.refreshes, 2);
}

TEST(AppConfigView, KeepConnectedAndTheConnectBlockFollowTheSnapshot) {
  struct Case {
    const char* name;
    bool manager;
    const char* updateKind;
    std::string updateMessage;
    bool maintenance;
    std::string maintenanceMessage;
    bool wakeRefresh;
    const char* wantKind;  // "" for no error
    const char* wantMessage;
  };
  const Case cases[] = {
      {"no manager", false, "none", "", true, "", false, "", ""},
      {"nothing blocks", true, "optional", "", false, "", false, "", ""},
      {"forced, blank message", true, appconfig::kUpdateForced, "  ", false, "", true, "forced_update", "update required"},
      {"forced before maintenance", true, appconfig::kUpdateForced, "get 2.0", true, "", true, "forced_update",
       "get 2.0"},
      {"maintenance, blank", true, "none", "", true, " ", true, "maintenance", "maintenance"},
      {"maintenance, message", true, "none", "", true, "back soon", true, "maintenance", "back soon"},
  };
  for (const auto& c : cases) {
    ViewRig rig;
    if (!c.manager) {
      rig.snapshot.reset();
    } else {
      rig.snapshot->Update.Kind = c.updateKind;
      rig.snapshot->Update.Message = c.updateMessage;
      rig.snapshot->Update.URL = "https://zelmar.example/get";
      rig.snapshot->MaintenanceMode = c.maintenance;
      rig.snapshot->MaintenanceMessage = c.maintenanceMessage;
      rig.snapshot->Flags.WakeRefreshEnabled = c.wakeRefresh;
    }
    const ipc::SetKeepConnectedParams p = rig.view.KeepConnectedParams(true);
    EXPECT_TRUE(p.enabled) << c.name;
    EXPECT_EQ(p.wake_refresh_enabled, std::optional<bool>(c.manager ? c.wakeRefresh : true)) << c.name;
    const base::Error err = rig.view.ConnectionBlocked();
    const AppError e = mapError(err);
    EXPECT_EQ(e.Kind, c.wantKind) << c.name;
    if (*c.wantKind) {
      EXPECT_EQ(e.Message, c.wantMessage) << c.name;
    }
    if (std::string(c.wantKind) == "forced_update") {
      EXPECT_EQ(e.Detail, "https://zelmar.example/get") << c.name;
    }
    if (std::string(c.wantKind) == "maintenance") {
      EXPECT_EQ(e.NetworkCode, "S1") << c.name;
      EXPECT_TRUE(e.Retryable) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavro::desktop
