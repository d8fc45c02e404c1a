// Connection state, current connection, debug info and the internal tunnel
// start of a whole App against the stand-in daemon.
#include <algorithm>
#include <thread>

#include "app_fixture.h"
#include "base/files.h"
#include "desktop/app_info.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "desktop/connect/progress_board.h"
#include "desktop/kill_switch.h"

namespace tavro::desktop {
namespace {

using testing_support::AppFixture;

// Sets just the method. The caller adds the outcome: has_result with result for an answer,
// no_reply for silence, or code and message for a refusal.
standin::Fault fault(const std::string& method) {
  standin::Fault f;
  f.method = method;
  return f;
}

// A daemon whose GetStatus answers `result`.
standin::Scenario statusAnswer(json::Value result) {
  standin::Scenario sc;
  standin::Fault f = fault("GetStatus");
  f.has_result = true;
  f.result = std::move(result);
  sc.faults.push_back(f);
  return sc;
}

// A daemon that accepts GetStatus and never answers.
standin::Scenario silentStatus() {
  standin::Scenario sc;
  standin::Fault f = fault("GetStatus");
  f.no_reply = true;
  sc.faults.push_back(f);
  return sc;
}

class AppState : public AppFixture {
 protected:
  // Builds the App with a state timeout of 300 ms, so that a test whose daemon stays silent gets
  // past its wait quickly.
  void buildShort() {
    AppOptions o;
    o.connectionStateTimeout = std::chrono::milliseconds(300);
    build(std::move(o));
  }
  // Folds a result into one comparable string: "ok:connected" for a state, the bare Kind such as
  // "cancelled" for an AppError, and "raw:" plus the text for any other error. An error that
  // reaches the caller unmapped therefore can't pass for a mapped one.
  std::string kindOf(const base::Result<std::string>& r) {
    if (r) return "ok:" + *r;
    const AppError* e = AsAppError(r.error());
    return e ? e->Kind : "raw:" + r.error().Text();
  }
  const base::Context ctx_;
};

TEST_F(AppState, DaemonStatusAndItsExceptions) {
  buildShort();
  EXPECT_EQ(kindOf(app_->GetConnectionState(ctx_)), "ok:disconnected");

  // An automatic selection under way reads as connecting until it fails.
  AppTestPeer::progress(*app_).Set(
      [](ConnectProgress& p) { p = ConnectProgress{.AutoSelect = true, .Phase = ConnectPhase::kProbing}; });
  EXPECT_EQ(kindOf(app_->GetConnectionState(ctx_)), "ok:connecting");
  AppTestPeer::progress(*app_).Set(
      [](ConnectProgress& p) { p = ConnectProgress{.AutoSelect = true, .Phase = ConnectPhase::kFailed}; });
  // AutoSelect is still true here, so it is the phase and not the flag that ends the connecting
  // state; the daemon's own status shows again.
  EXPECT_EQ(kindOf(app_->GetConnectionState(ctx_)), "ok:disconnected");

  // A recovery in progress reads as connecting whatever the status says.
  daemon_->SetScenario(statusAnswer(json::Value{{"status", "connected"}, {"recovering", true}}));
  EXPECT_EQ(kindOf(app_->GetConnectionState(ctx_)), "ok:connecting");
}

// The table fixes two edges: "Connected" with a capital counts as disconnected, so the match is
// case-sensitive, and an empty status is no error but disconnected as well.
TEST_F(AppState, KillSwitchModeFollowsTheStateAndAnyOtherStateIsDisconnected) {
  buildShort();
  const struct {
    const char* status;
    const char* want;
  } cases[] = {
      {"connected", "connected"},
      {"connecting", "connecting"},
      {"disconnecting", "disconnected"},
      {"Connected", "disconnected"},
      {"", "disconnected"},
  };
  for (const auto& c : cases) {
    // Each round replaces the scenario before asking, so the mode comes from this round's status.
    daemon_->SetScenario(statusAnswer(json::Value{{"status", c.status}}));
    const auto mode = AppTestPeer::killSwitch(*app_).ModeForCurrentState(ctx_);
    ASSERT_TRUE(mode) << c.status;
    EXPECT_EQ(base::ToWire(*mode), c.want) << c.status;
  }
}

TEST_F(AppState, OwnTimeoutAnswersTheLastStateButACallerCancelDoesNot) {
  // A generous own timeout: the caller's cancel always comes first.
  AppOptions o;
  o.connectionStateTimeout = std::chrono::seconds(1);
  build(std::move(o));
  daemon_->SetScenario(statusAnswer(json::Value{{"status", "connected"}}));
  // This answered call gives the App the last state that the silent call below falls back on.
  // Without it the timeout would come back as an error, as in TimeoutWithoutAKnownStateIsMapped.
  EXPECT_EQ(kindOf(app_->GetConnectionState(ctx_)), "ok:connected");

  daemon_->SetScenario(silentStatus());
  EXPECT_EQ(kindOf(app_->GetConnectionState(ctx_)), "ok:connected");

  // The caller gives up first: its own error, mapped.
  auto [callerCtx, cancel] = base::WithCancel(ctx_);
  // Counted before the call, so that waiting for sent + 1 means this call's status request has
  // reached the daemon. With 2 requests so far, the thread cancels after the third, in the middle
  // of the request and not before it.
  const size_t sent = daemon_->Requests().size();
  // The jthread joins at the end of the test body, so the locals it captures by reference outlive
  // it.
  std::jthread canceller([&, c = cancel] {
    daemon_->AwaitRequests(sent + 1);
    c();
  });
  // A connected state is known at this point, yet the caller gets "cancelled": the fallback covers
  // the App's own timeout and not a caller that gave up.
  EXPECT_EQ(kindOf(app_->GetConnectionState(callerCtx)), "cancelled");
}

TEST_F(AppState, TimeoutWithoutAKnownStateIsMapped) {
  // No state was read since the build, so there is nothing to fall back on when the daemon stays
  // silent.
  buildShort();
  daemon_->SetScenario(silentStatus());
  auto r = app_->GetConnectionState(ctx_);
  ASSERT_FALSE(r);
  ASSERT_NE(AsAppError(r.error()), nullptr);
  // The daemon transport reports a silent daemon as unavailable.
  EXPECT_EQ(*AsAppError(r.error()), daemonUnavailableAppError());
}

TEST_F(AppState, UnreachableDaemonIsServiceUnavailable) {
  buildShort();
  // A stopped daemon must give the same whole error value as the silent one in the test before,
  // not just the same kind.
  daemon_->Stop();
  auto r = app_->GetConnectionState(ctx_);
  ASSERT_FALSE(r);
  const AppError* e = AsAppError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, daemonUnavailableAppError());

  // The debug summary never fails: an armed kill switch and no state.
  ASSERT_FALSE(base::WriteFileAtomic(dataDir() + "/desktop-settings.json", "{\"killSwitchEnabled\":true}"));
  // With the daemon stopped, "armed-disconnected" has to come from the settings file written just
  // above, after the App was built.
  const DebugInfoOutput d = app_->GetDebugInfo(ctx_);
  EXPECT_EQ(d.KillSwitchState, "armed-disconnected");
  EXPECT_EQ(d.ConnectionState, "");
  EXPECT_EQ(d.XrayVersion, "");
  // An empty version is left out of the JSON altogether and not sent as an empty string.
  EXPECT_FALSE(json::EncodeValue(d).contains("xrayVersion"));
}

TEST_F(AppState, DebugInfoDescribesTheClient) {
  build();
  ProbeRecord r;
  r.nodeId = "n1";
  r.verdict = "pass";
  // The one record behind the ProbeRecordCount of 1 below.
  AppTestPeer::probes(*app_).Add(r);
  const DebugInfoOutput d = app_->GetDebugInfo(ctx_);
  EXPECT_EQ(d.DataDir, dataDir());
  EXPECT_EQ(d.SettingsPath, dataDir() + "/desktop-settings.json");
  EXPECT_EQ(d.SessionPath, dataDir() + "/session.json");
  EXPECT_EQ(d.RoutingPath, dataDir() + "/routing-preferences.json");
  EXPECT_EQ(d.DisconnectQueuePath, dataDir() + "/pending-disconnects.json");
  EXPECT_EQ(d.LogDirectory, logsDir());
  EXPECT_EQ(d.ConnectionState, "disconnected");
  // Filled because the daemon is running; with the daemon stopped the same field is empty, as
  // UnreachableDaemonIsServiceUnavailable shows.
  EXPECT_EQ(d.XrayVersion, "25.1.30");
  // No settings file was written, so the defaults decide and the kill switch is off.
  EXPECT_EQ(d.KillSwitchState, "disabled");
  EXPECT_EQ(d.APIBaseURL, service_->BaseURL());
  EXPECT_EQ(d.TokenProtection, "linux-keyfile");
  EXPECT_EQ(d.ProbeRecordCount, 1);
  EXPECT_EQ(d.Channel, "dev");
}

TEST_F(AppState, AppInfoAndCurrentConnection) {
  build();
  const AppInfoOutput info = app_->GetAppInfo();
  EXPECT_EQ(info.Name, "Zelmar VPN");
  EXPECT_EQ(info.StorageScope, "zelmar." + info.Channel);
  EXPECT_EQ(info.Platform, "linux");
  EXPECT_EQ(info.APIBaseURL, service_->BaseURL());

  // Without an active connection the optional fields are omitted, while autoSelect is still
  // written. Comparing the dumped text checks that no extra key slips in.
  EXPECT_EQ(json::Dump(json::EncodeValue(app_->GetCurrentConnection())), "{\"autoSelect\":false}");
  ActiveConnection a;
  a.NodeID = "n1";
  a.AutoPool = "fast";
  a.CountryCode = "DE";
  // The test sets a pool, a node and a country but no start time: autoSelect turns true and
  // startedAt stays out of the JSON.
  AppTestPeer::setActiveConnection(*app_, a);
  EXPECT_EQ(json::Dump(json::EncodeValue(app_->GetCurrentConnection())),
            "{\"autoSelect\":true,\"autoPool\":\"fast\",\"nodeId\":\"n1\",\"countryCode\":\"DE\"}");
  // The record's start, which a relaunched page times the connection from.
  auto started = json::Parse("\"2026-12-31T10:00:00Z\"");
  ASSERT_TRUE(started);
  // DecodeValue returns an error, so a false result means that StartedAt was filled.
  ASSERT_FALSE(json::DecodeValue(*started, a.StartedAt));
  AppTestPeer::setActiveConnection(*app_, a);
  EXPECT_EQ(json::Dump(json::EncodeValue(app_->GetCurrentConnection())),
            "{\"autoSelect\":true,\"autoPool\":\"fast\",\"nodeId\":\"n1\",\"countryCode\":\"DE\","
            "\"startedAt\":\"2026-12-31T10:00:00Z\"}");
}

TEST_F(AppState, InternalStartTunnelHandsTheDaemonOnlyTheDocumentAndIds) {
  build();
  auto status = app_->StartTunnel(ctx_, StartTunnelInput{"{\"outbounds\":[]}", "node-1", "conn-1"});
  ASSERT_TRUE(status) << status.error().Text();
  // The start waits for the daemon to report the tunnel up.
  EXPECT_EQ(*status, "connected");
  // The whole object is compared, so one more parameter sent to the daemon would fail the test.
  EXPECT_EQ(lastParams("StartTunnel"),
            (json::Value{{"configJson", "{\"outbounds\":[]}"}, {"nodeId", "node-1"}, {"connectionId", "conn-1"}}));

  standin::Scenario sc;
  standin::Fault f = fault("StartTunnel");
  f.code = "busy";
  f.message = "tunnel busy";
  sc.faults.push_back(f);
  daemon_->SetScenario(sc);
  auto failed = app_->StartTunnel(ctx_, StartTunnelInput{"{}", "node-2", ""});
  ASSERT_FALSE(failed);
  EXPECT_NE(AsAppError(failed.error()), nullptr);
  // The failed start is followed by a stop of the attempt.
  const std::vector<std::string> methods = daemonMethods();
  const auto start = std::find(methods.rbegin(), methods.rend(), "StartTunnel");
  ASSERT_NE(start, methods.rend());
  // The search runs backwards from the newest call and stops at the last StartTunnel, so a stop
  // from before it doesn't count. For StartTunnel, StartTunnel, StopTunnel it looks at the final
  // entry alone. Getting start back means that nothing was found.
  EXPECT_NE(std::find(methods.rbegin(), start, "StopTunnel"), start) << "no stop after the failed start";
  EXPECT_EQ(lastParams("StopTunnel").value("reason", ""), "connect-failed");
}

TEST(FormatTime, ZeroIsEmptyOthersInUTC) {
  EXPECT_EQ(formatTime(base::Time()), "");
  auto t = base::ParseRFC3339("2025-01-31T10:05:09.75+02:00");
  ASSERT_TRUE(t);
  // 10:05:09.75 at +02:00 becomes 08:05:09Z: the offset is taken off and the fraction is cut,
  // since rounding would give 08:05:10Z.
  EXPECT_EQ(formatTime(*t), "2025-01-31T08:05:09Z");
}

}  // namespace
}  // namespace tavro::desktop
