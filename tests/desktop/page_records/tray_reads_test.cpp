// The tray's reads of a whole App against what the page receives for the same
// bound method: each member the tray takes from the App's record equals the
// page's key of the same name, and a failure carries the same AppError kind.
#include <gtest/gtest.h>

#include <string>

#include "app_backend.h"
#include "app_tray_backend.h"
#include "base/json.h"
#include "desktop/app_error.h"
#include "desktop/app_fixture.h"

namespace tavro::desktop {
namespace {

using daemon_fixture::AppWithDaemon;

struct Reads {
  Reads() : fx(AppWithDaemon::Options{}), page(fx.app()), tray(shell::AppTrayBackendOptions{.app = &fx.app()}) {}

  json::Value answer(const char* method, json::Value args = json::Value::array()) {
    auto r = page.Call(base::Background(), method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Text());
    return r ? *r : json::Value();
  }
  static std::string text(const json::Value& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  static bool flag(const json::Value& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
  }

  AppWithDaemon fx;
  shell::AppBackend page;
  shell::AppTrayBackend tray;
};

TEST(TrayReads, SettingsAndModeMatchThePage) {
  Reads r;
  auto ctx = base::Background();

  // A saved language reaches the tray as the page sees it.
  json::Value settings = r.answer("GetDesktopSettings");
  settings["language"] = "de";
  json::Value saved = r.answer("SaveDesktopSettings", json::Value::array({settings}));
  ASSERT_EQ(Reads::text(saved, "language"), "de");
  auto ts = r.tray.GetDesktopSettings(ctx);
  ASSERT_TRUE(ts) << ts.error().Text();
  EXPECT_EQ(ts->language, "de");

  // The mode the tray sets is the mode both read back.
  ASSERT_FALSE(r.tray.SetConnectionMode(ctx, "auto", ""));
  json::Value mode = r.answer("GetConnectionMode");
  auto tm = r.tray.GetConnectionMode(ctx);
  ASSERT_TRUE(tm) << tm.error().Text();
  EXPECT_EQ(tm->mode, "auto");
  EXPECT_EQ(tm->mode, Reads::text(mode, "mode"));
  EXPECT_EQ(tm->nodeId, Reads::text(mode, "nodeId"));
  EXPECT_EQ(tm->autoSelectAvailable, Reads::flag(mode, "autoSelectAvailable"));

  // A mode outside the set fails for the tray as for the page, with its kind.
  auto bad = r.page.Call(ctx, "SetConnectionMode", json::Value::array({"sideways", ""}));
  base::Error trayBad = r.tray.SetConnectionMode(ctx, "sideways", "");
  ASSERT_EQ(!bad, static_cast<bool>(trayBad));
  if (trayBad) {
    EXPECT_EQ(r.tray.ErrorKind(trayBad), r.tray.ErrorKind(bad.error()));
  }
}

TEST(TrayReads, ConnectionRecordsMatchThePage) {
  Reads r;
  auto ctx = base::Background();

  auto state = r.tray.GetConnectionState(ctx);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(json::Value(*state), r.answer("GetConnectionState"));

  json::Value progress = r.answer("GetConnectProgress");
  auto tp = r.tray.GetConnectProgress(ctx);
  ASSERT_TRUE(tp) << tp.error().Text();
  EXPECT_EQ(tp->phase, Reads::text(progress, "phase"));
  EXPECT_EQ(tp->autoSelect, Reads::flag(progress, "autoSelect"));

  json::Value current = r.answer("GetCurrentConnection");
  auto tc = r.tray.GetCurrentConnection(ctx);
  ASSERT_TRUE(tc) << tc.error().Text();
  EXPECT_EQ(tc->autoSelect, Reads::flag(current, "autoSelect"));
  EXPECT_EQ(tc->nodeId, Reads::text(current, "nodeId"));
  EXPECT_EQ(tc->name, Reads::text(current, "name"));
  EXPECT_EQ(tc->countryCode, Reads::text(current, "countryCode"));

  json::Value recovery = r.answer("GetRecoveryStatus");
  auto tr = r.tray.GetRecoveryStatus(ctx);
  ASSERT_TRUE(tr) << tr.error().Text();
  EXPECT_EQ(tr->recovering, Reads::flag(recovery, "recovering"));
  EXPECT_EQ(tr->killSwitchBlocking, Reads::flag(recovery, "killSwitchBlocking"));

  json::Value diagnostics = r.answer("GetDiagnosticsStatus");
  auto td = r.tray.GetDiagnosticsStatus(ctx);
  ASSERT_TRUE(td) << td.error().Text();
  EXPECT_EQ(td->enabled, Reads::flag(diagnostics, "enabled"));

  json::Value recents = r.answer("GetRecentServers");
  auto tl = r.tray.GetRecentServers(ctx);
  ASSERT_TRUE(tl) << tl.error().Text();
  EXPECT_EQ(tl->size(), recents.is_array() ? recents.size() : 0u);

  // The cached list: the same answer, or the same failure kind.
  auto servers = r.page.Call(ctx, "GetCachedServers", json::Value::array());
  auto ts = r.tray.GetCachedServers(ctx);
  ASSERT_EQ(static_cast<bool>(servers), static_cast<bool>(ts));
  if (!ts) {
    EXPECT_EQ(r.tray.ErrorKind(ts.error()), r.tray.ErrorKind(servers.error()));
  } else {
    EXPECT_EQ(ts->connectionMode, Reads::text(*servers, "connectionMode"));
    EXPECT_EQ(ts->sections.size(), servers->value("sections", json::Value::array()).size());
  }
}

}  // namespace
}  // namespace tavro::desktop
