// The App's own views over hooks: the identity, the current connection and
// the debug information with its kill-switch state.
#include "desktop/app_info.h"

#include <gtest/gtest.h>

#include <string>

#include "version/version.h"

namespace tavro::desktop {
namespace {

TEST(AppInfo, IdentityAndCurrentConnection) {
  std::optional<ActiveConnection> active;
  AppInfo info(AppInfoOptions{
      .apiBaseURL = [] { return std::string("https://api.zelmar.example"); },
      .activeConnection = [&] { return active; },
  });
  const AppInfoOutput out = info.Info();
  EXPECT_EQ(out.Name, "Zelmar VPN");
  EXPECT_EQ(out.Channel, version::AppChannel());
  EXPECT_EQ(out.StorageScope, "zelmar." + version::AppChannel());
  EXPECT_EQ(out.APIBaseURL, "https://api.zelmar.example");
  EXPECT_EQ(out.Platform, "linux");

  EXPECT_EQ(json::Dump(json::EncodeValue(info.CurrentConnection())),
            json::Dump(json::EncodeValue(CurrentConnectionOutput{})));
  active = ActiveConnection{.AutoPool = "asia", .NodeID = "n1", .Name = "Tokyo 1", .CountryCode = "JP",
                            .StartedAt = base::Time::FromSys(base::SysTime(std::chrono::seconds(1767225600)))};
  const CurrentConnectionOutput cur = info.CurrentConnection();
  EXPECT_TRUE(cur.AutoSelect);
  EXPECT_EQ(cur.AutoPool, "asia");
  EXPECT_EQ(cur.NodeID, "n1");
  EXPECT_EQ(cur.Name, "Tokyo 1");
  EXPECT_EQ(cur.CountryCode, "JP");
  EXPECT_EQ(cur.StartedAt, active->StartedAt);
}

TEST(AppInfo, DebugInfoReadsEveryPartAndNamesTheKillSwitchState) {
  struct Case {
    bool killSwitch;
    base::Result<ConnectionStateValue> state;
    const char* wantState;
    const char* wantKillSwitch;
  };
  const Case cases[] = {
      {false, ConnectionStateValue(ConnectionState::kConnected), "connected", "disabled"},
      {true, ConnectionStateValue(ConnectionState::kConnected), "connected", "armed"},
      {true, ConnectionStateValue(ConnectionState::kConnecting), "connecting", "armed"},
      {true, ConnectionStateValue(ConnectionState::kDisconnected), "disconnected", "armed-disconnected"},
      {true, base::Fail(base::Error::New("daemon away")), "", "armed-disconnected"},
  };
  for (const auto& c : cases) {
    AppInfo info(AppInfoOptions{
        .paths = {.dataDir = "/data", .sessionPath = "/data/session.json", .logsDir = "/data/logs"},
        .apiBaseURLs = [] { return std::vector<std::string>{"https://a.example", "https://b.example"}; },
        .tokenProtection = [] { return std::string("keyring"); },
        .connectionState = [&](const base::Context&) { return c.state; },
        .xrayVersion = [](const base::Context&) -> base::Result<std::string> { return std::string("1.8.24"); },
        .settings = [&]() -> base::Result<DesktopSettingsOutput> {
          DesktopSettingsOutput s;
          s.KillSwitchEnabled = c.killSwitch;
          s.DiagnosticLogsEnabled = true;
          return s;
        },
        .logStats = [] { return LogStats{.files = 2, .bytes = 30}; },
        .pendingDisconnects = []() -> std::optional<int64_t> { return 4; },
        .probeRecordCount = [] { return int64_t{5}; },
    });
    const DebugInfoOutput d = info.DebugInfo(base::Context());
    EXPECT_EQ(d.ConnectionState, c.wantState);
    EXPECT_EQ(d.KillSwitchState, c.wantKillSwitch) << c.wantState;
    EXPECT_EQ(d.XrayVersion, "1.8.24");
    EXPECT_TRUE(d.DiagnosticLogsEnabled);
    EXPECT_EQ(d.LogFileCount, 2);
    EXPECT_EQ(d.LogTotalSizeBytes, 30);
    EXPECT_EQ(d.PendingDisconnectCount, 4);
    EXPECT_EQ(d.ProbeRecordCount, 5);
    EXPECT_EQ(d.DataDir, "/data");
    EXPECT_EQ(d.SessionPath, "/data/session.json");
    EXPECT_EQ(d.LogDirectory, "/data/logs");
    EXPECT_EQ(d.APICandidates.size(), 2u);
    EXPECT_EQ(d.TokenProtection, "keyring");
  }
}

TEST(AppInfo, UnreadableSettingsAndEngineReadAsOff) {
  AppInfo info(AppInfoOptions{
      .xrayVersion = [](const base::Context&) -> base::Result<std::string> {
        return base::Fail(base::Error::New("no engine"));
      },
      .settings = []() -> base::Result<DesktopSettingsOutput> { return base::Fail(base::Error::New("damaged")); },
      .pendingDisconnects = [] { return std::optional<int64_t>(); },
  });
  const DebugInfoOutput d = info.DebugInfo(base::Context());
  EXPECT_EQ(d.XrayVersion, "");
  EXPECT_FALSE(d.DiagnosticLogsEnabled);
  EXPECT_EQ(d.KillSwitchState, "disabled");
  EXPECT_EQ(d.PendingDisconnectCount, 0);
}

}  // namespace
}  // namespace tavro::desktop
