// The whole client from a daemon-confirmed stall to a connection on another
// node: the real connect core against the stand-in daemon (with its SOCKS5
// entry) and the stand-in service, the stall watcher and the recovery switch
// in between.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/time.h"
#include "desktop/connect_env.h"
#include "keepconn_desk.h"
#include "test_support/eventually.h"

using tavro::test::Eventually;

namespace tavro::desktop {
namespace {

using connect_env::ConnectEnv;
using connect_env::daemonCalls;

// The stall the daemon confirms for the node, begun 40 s ago: past the time
// the daemon is given, so the client switches as soon as it sees it.
std::string stallScript(const std::string& node) {
  const base::Time since = base::Time::FromSys(std::chrono::system_clock::now()).Add(-std::chrono::seconds(40));
  return R"({"connectDelayMs":0,"switchClaim":"claim","statusReplies":[{"stallConfirmed":true,"stallConfirmedAt":")" +
         base::FormatRFC3339Nano(since) + R"(","recoveryGeneration":7,"recoveryNodeId":")" + node + R"("}]})";
}

TEST(RecoveryEndToEnd, StalledManualConnectionIsSwitchedToAnotherNode) {
  ConnectEnv c;
  auto first = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(c.app().currentActiveConnection()->NodeID, "de-fra-1");

  c.env().daemon().SetScenario(daemon_fixture::ScenarioFrom(c.env().dir(), stallScript("de-fra-1")));
  // The page's connection-state poll sees the stall.
  ASSERT_TRUE(c.app().GetConnectionState(base::Background()));
  ASSERT_TRUE(Eventually([&] { return !daemonCalls(c.env(), "EndRecoverySwitch").empty(); }, std::chrono::seconds(60))) << c.Journal();
  const json::Value end = daemonCalls(c.env(), "EndRecoverySwitch")[0]["params"];
  EXPECT_EQ(end["success"], true) << end.dump() << c.Journal();
  EXPECT_EQ(end["nodeId"], "de-fra-1");
  EXPECT_EQ(end["recoveryGeneration"], 7);
  auto now = c.app().currentActiveConnection();
  ASSERT_TRUE(now);
  EXPECT_NE(now->NodeID, "de-fra-1");
  EXPECT_EQ(end.value("connectionId", ""), now->ConnectionID);
  EXPECT_EQ(daemonCalls(c.env(), "BeginRecoverySwitch").size(), 1u);
  bool autoSwitchStop = false;
  for (const auto& s : daemonCalls(c.env(), "StopTunnel")) autoSwitchStop |= s["params"]["reason"] == "auto-switch";
  EXPECT_TRUE(autoSwitchStop);
  EXPECT_NE(c.Journal().find("\"manual_switch_begin\""), std::string::npos);
  EXPECT_NE(c.Journal().find("\"connection_recovered\""), std::string::npos);
  // The new node is reported once as the switch's notice, and is the manual
  // selection now.
  auto status = c.app().GetRecoveryStatus(base::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->switchedNodeId, now->NodeID);
  EXPECT_EQ(c.app().GetRecoveryStatus(base::Background())->switchedNodeId, "");
}

TEST(RecoveryEndToEnd, DaemonRequestedSwitchOfAPooledConnectionWhoseNodeMovedReconnectsToIt) {
  ConnectEnv c({.flags = R"({"auto_select_enabled":true,"keep_connected_enabled":true})"});
  auto first = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_TRUE(first) << first.error().Text();
  // The connection came from the automatic-selection pool.
  AppTestPeer::updateActiveConnection(c.app(), [](ActiveConnection& a) { a.AutoPool = "independent"; });
  const std::string before = c.app().currentActiveConnection()->Endpoint;
  ASSERT_NE(before.find("fra1.nodes.tavro.test"), std::string::npos);

  standin::NodeMoveDesk moved(c.svc());
  moved.Move("de-fra-1", "Frankfurt 1", "DE", "Frankfurt", "fra2.nodes.tavro.test");
  // One reply asks for the switch; the later ones are the daemon's own.
  c.env().daemon().SetScenario(daemon_fixture::ScenarioFrom(
      c.env().dir(), R"({"connectDelayMs":0,"switchClaim":"claim","statusReplies":[)"
                     R"({"recovering":true,"recoveryGeneration":8,"recoveryTrigger":"stall","recoverySwitchReady":true,)"
                     R"("recoveryNodeId":"de-fra-1"},{}]})"));
  ASSERT_TRUE(c.app().GetConnectionState(base::Background()));
  ASSERT_TRUE(Eventually([&] { return !daemonCalls(c.env(), "EndRecoverySwitch").empty(); }, std::chrono::seconds(60))) << c.Journal();
  const json::Value end = daemonCalls(c.env(), "EndRecoverySwitch")[0]["params"];
  EXPECT_EQ(end["success"], true) << end.dump() << c.Journal();
  EXPECT_EQ(end["recoveryGeneration"], 8);
  auto now = c.app().currentActiveConnection();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->NodeID, "de-fra-1");
  EXPECT_EQ(now->AutoPool, "independent");
  EXPECT_NE(now->Endpoint.find("fra2.nodes.tavro.test"), std::string::npos);
  EXPECT_EQ(end.value("connectionId", ""), now->ConnectionID);
  EXPECT_GE(moved.Reads("de-fra-1"), 2);  // the refresh, then the reconnect
  EXPECT_NE(c.Journal().find("\"connection_recovered\""), std::string::npos);
  EXPECT_EQ(daemonCalls(c.env(), "EndRecoverySwitch").size(), 1u);
}

TEST(RecoveryEndToEnd, BlockedLineSwitchWithTheKillSwitchOnMovesToAnotherNodeMeasuredFromTheStall) {
  ConnectEnv c;
  ASSERT_FALSE(base::WriteFileAtomic(c.env().dir().File("desktop-settings.json"),
                                     R"({"diagnosticLogsEnabled":true,"killSwitchEnabled":true})"));
  auto first = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_TRUE(first) << first.error().Text();
  const size_t startsBefore = daemonCalls(c.env(), "StartTunnel").size();

  const std::string script = stallScript("de-fra-1");
  // Only the first reply confirms the stall.
  c.env().daemon().SetScenario(
      daemon_fixture::ScenarioFrom(c.env().dir(), script.substr(0, script.size() - 2) + ",{}]}"));
  ASSERT_TRUE(c.app().GetConnectionState(base::Background()));
  auto status = c.app().GetRecoveryStatus(base::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->blockedSwitchPrompt);
  // With the kill switch on nothing is torn down by itself.
  EXPECT_TRUE(daemonCalls(c.env(), "BeginRecoverySwitch").empty());

  auto r = c.app().SwitchBlockedLine(base::Background());
  ASSERT_TRUE(r) << r.error().Text() << c.Journal();
  EXPECT_NE(r->NodeID, "de-fra-1");
  EXPECT_EQ(c.app().currentActiveConnection()->NodeID, r->NodeID);
  // The unchanged origin was not tried again.
  const auto starts = daemonCalls(c.env(), "StartTunnel");
  for (size_t i = startsBefore; i < starts.size(); ++i) EXPECT_NE(starts[i]["params"]["nodeId"], "de-fra-1");
  // The recovery is measured from the stall's start, 40 s before the tap.
  ASSERT_TRUE(Eventually([&] { return c.Journal().find("\"connection_recovered\"") != std::string::npos; }, std::chrono::seconds(60)));
  int64_t recoveryMs = -1;
  std::istringstream lines(c.Journal());
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    if (v && v->value("event", "") == "connection_recovered") recoveryMs = (*v)["fields"].value("recovery_ms", int64_t{-1});
  }
  EXPECT_GE(recoveryMs, 40000) << c.Journal();
  EXPECT_EQ(c.app().GetRecoveryStatus(base::Background())->switchedNodeId, r->NodeID);
}

TEST(RecoveryEndToEnd, BlockedLineSwitchThatFindsNoWorkingNodeLeavesTheTunnelStopped) {
  ConnectEnv c;
  ASSERT_FALSE(base::WriteFileAtomic(c.env().dir().File("desktop-settings.json"),
                                     R"({"diagnosticLogsEnabled":true,"killSwitchEnabled":true})"));
  auto first = c.app().ConnectNode(base::Background(), "de-fra-1");
  ASSERT_TRUE(first) << first.error().Text();
  const std::string script = stallScript("de-fra-1");
  c.env().daemon().SetScenario(
      daemon_fixture::ScenarioFrom(c.env().dir(), script.substr(0, script.size() - 2) + ",{}]}"));
  ASSERT_TRUE(c.app().GetConnectionState(base::Background()));
  c.ProbePasses(false);
  auto r = c.app().SwitchBlockedLine(base::Background());
  ASSERT_FALSE(r);
  const AppError* e = AsAppError(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Kind, "probe_failed");
  EXPECT_EQ(e->NetworkCode, "V1");
  EXPECT_FALSE(c.app().currentActiveConnection());
  // A second answer finds nothing to switch: the stop ended the stall.
  auto again = c.app().SwitchBlockedLine(base::Background());
  ASSERT_FALSE(again);
  ASSERT_NE(AsAppError(again.error()), nullptr);
  EXPECT_EQ(AsAppError(again.error())->Message, "no blocked line to switch");
}

}  // namespace
}  // namespace tavro::desktop
