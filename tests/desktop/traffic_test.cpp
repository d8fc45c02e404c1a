// The traffic quota of a whole App against the stand-in service (loopback
// HTTPS with a throw-away CA) and the daemon's counters from the stand-in
// daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "reachability/stall_detector.h"
#include "service_env.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/tunnel_attempts.h"

namespace tavro::desktop {
namespace {

struct TrafficEnv : ServiceEnv {
  explicit TrafficEnv(std::string scenario = "{}", bool fakeClock = false)
      : ServiceEnv(std::move(scenario), fakeClock) {}
  void answer(const std::string& state) {
    standin::Action a;
    a.body = "{\"traffic_state\":" + state + "}";
    svc->Reset();
    svc->Always("GET", "/client/traffic-state", a);
  }
  bool exceeded() {
    return AppTestPeer::runs(app()).TrafficExceeded();
  }
  void connectTo(const std::string& category) {
    ActiveConnection r;
    r.NodeID = "node-1";
    r.ConnectionID = "conn-1";
    r.Category = category;
    r.StartedAt = base::Time::FromSys(std::chrono::system_clock::now());
    AppTestPeer::setActiveConnection(app(), r);
  }
};

constexpr const char* kExhausted =
    R"({"is_unlimited":false,"is_exhausted":true,"traffic_used":100,"traffic_limit":100,"traffic_remaining":0,)"
    R"("state_version":7,"plan":{"code":"free","name":"Free"},)"
    R"("network_access":{"mode":"limited","reason":"traffic_exceeded","upgrade_prompt_required":true}})";

TEST(TrafficState, ExhaustedAllowanceStopsOnlyMeteredConnections) {
  struct Case {
    const char* name;
    const char* category;  // "" : no connection
    bool flag;
    bool stops;
  } cases[] = {
      {"independent node", "independent_pro", true, true},
      {"free shared node", "free_shared", false, false},
      {"no connection", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficEnv env;
    env.answer(kExhausted);
    if (*c.category) env.connectTo(c.category);
    auto out = env.app().GetTrafficState(base::Background());
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->IsExhausted);
    EXPECT_EQ(env.exceeded(), c.flag);
    EXPECT_EQ(env.fx->Count("StopTunnel") > 0, c.stops);
    if (c.stops) {
      // The disconnect report carries the reason.
      EXPECT_TRUE(Eventually([&] {
        for (const auto& q : env.svc->Requests()) {
          if (q.path == "/client/disconnect" && q.body.find("quota_exceeded") != std::string::npos) return true;
        }
        return false;
      }));
      EXPECT_FALSE(env.app().currentActiveConnection());
    } else if (*c.category) {
      EXPECT_TRUE(env.app().currentActiveConnection());
    }
  }
}

TEST(TrafficState, OutputAndTheUpgradePromptOncePerVersion) {
  TrafficEnv env;
  env.answer(kExhausted);
  auto first = env.app().GetTrafficState(base::Background());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(json::EncodeText(*first),
            R"({"isUnlimited":false,"isExhausted":true,"trafficUsed":100,"trafficLimit":100,"trafficRemaining":0,)"
            R"("stateVersion":7,"planName":"Free","networkAccess":{"present":true,"allowed":true,"mode":"limited",)"
            R"("reason":"traffic_exceeded","independentNodesAllowed":false,"sharedNodesAllowed":false,)"
            R"("upgradePromptRequired":true},"shouldPromptUpgrade":true})");
  auto again = env.app().GetTrafficState(base::Background());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ShouldPromptUpgrade);

  // An older version leaves the stored state; a state without network access
  // shows none.
  env.answer(R"({"is_unlimited":true,"is_exhausted":false,"state_version":3})");
  auto older = env.app().GetTrafficState(base::Background());
  ASSERT_TRUE(older);
  EXPECT_EQ(older->StateVersion, 7);
  EXPECT_TRUE(older->IsExhausted);
  env.answer(R"({"is_unlimited":true,"is_exhausted":false,"state_version":8})");
  auto back = env.app().GetTrafficState(base::Background());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StateVersion, 8);
  EXPECT_EQ(json::EncodeText(*back).find("networkAccess"), std::string::npos);
  // The allowance came back with no connection: the flag is cleared.
  EXPECT_FALSE(env.exceeded());

  // A newer exhausted state prompts once more.
  std::string v9 = kExhausted;
  v9.replace(v9.find("\"state_version\":7"), 17, "\"state_version\":9");
  env.answer(v9);
  auto next = env.app().GetTrafficState(base::Background());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->StateVersion, 9);
  EXPECT_TRUE(next->ShouldPromptUpgrade);
}

TEST(TrafficStats, CountersAtOrAbove2To63AreCapped) {
  TrafficEnv env(R"({"faults":[{"method":"GetTrafficStats","times":1,)"
                 R"("result":{"bytesSent":18446744073709551615,"bytesRecv":9223372036854775808}},)"
                 R"({"method":"GetTrafficStats","times":1,)"
                 R"("result":{"bytesSent":9223372036854775807,"bytesRecv":5}}]})");
  auto capped = env.app().GetTrafficStats(base::Background());
  ASSERT_TRUE(capped) << capped.error().Text();
  EXPECT_EQ(json::EncodeText(*capped), R"({"bytesSent":9223372036854775807,"bytesRecv":9223372036854775807})");
  auto below = env.app().GetTrafficStats(base::Background());
  ASSERT_TRUE(below) << below.error().Text();
  EXPECT_EQ(below->BytesSent, 9223372036854775807ull);
  EXPECT_EQ(below->BytesRecv, 5u);
}

// A confirmed stall of the daemon, as "GetStatus" reports it for the tunnel
// of node-1 and attempt-1, with one member changed.
std::string stallStatus(const std::string& member = "") {
  json::Value s = json::Value{{"status", "connected"},
                              {"attempt_id", "attempt-1"},
                              {"stallConfirmed", true},
                              {"stallConfirmedAt", "2026-12-31T11:00:00Z"},
                              {"recoveryNodeId", "node-1"}};
  if (!member.empty()) s.update(json::Value::parse(member));
  return json::Dump(s);
}

struct StallEnv : TrafficEnv {
  explicit StallEnv(const std::string& scenario) : TrafficEnv(scenario, true) {
    connectTo("independent_pro");
    AppTestPeer::attempt(app()).Set("attempt-1", 0);
  }
  std::string journal() {
    auto t = base::ReadFile(fx->dir().File("logs/diagnostics.jsonl"));
    return t ? *t : std::string();
  }
  size_t recoveryBegun() { return daemon_fixture::CountOf(journal(), "\"reasserting_set\""); }
};

// Both roads of a daemon's stall into recovery: the stall check that the
// counters start, and the connection-state poll that hands every status to
// the recovery digest.
TEST(TrafficStall, OnlyTheConnectionsNodeAndAttemptReachRecovery) {
  struct Case {
    const char* name;
    std::string status;
    bool byCheck;
    bool byPoll;
  } cases[] = {
      {"the connection's node and attempt", stallStatus(), true, true},
      {"another node", stallStatus(R"({"recoveryNodeId":"node-2"})"), false, false},
      {"another attempt", stallStatus(R"({"attempt_id":"attempt-2"})"), false, false},
      {"no attempt", stallStatus(R"({"attempt_id":""})"), false, false},
      {"not confirmed", stallStatus(R"({"stallConfirmed":false})"), false, false},
      {"no stall time", stallStatus(R"({"stallConfirmedAt":"soon"})"), false, false},
      // The check asks for a connected tunnel; the digest takes any status.
      {"not connected", stallStatus(R"({"status":"connecting"})"), false, true},
  };
  for (const auto& c : cases) {
    for (bool byPoll : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byPoll ? ", connection-state poll" : ", stall check"));
      const bool reaches = byPoll ? c.byPoll : c.byCheck;
      StallEnv env(R"({"faults":[{"method":"GetStatus","result":)" + c.status + "}]}");
      auto deliver = [&] {
        if (byPoll) {
          ASSERT_TRUE(env.app().GetConnectionState(base::Background()));
        } else {
          AppTestPeer::handleStall(env.app());
        }
      };
      deliver();
      EXPECT_EQ(env.recoveryBegun(), reaches ? 1u : 0u) << env.journal();
      if (!reaches) continue;
      EXPECT_NE(env.journal().find("\"method\":\"same_tunnel\""), std::string::npos);
      // The hand-off refreshes the traffic state.
      EXPECT_TRUE(Eventually([&] { return !env.requestsTo("/client/traffic-state").empty(); }));
      // The stall episode is open: the same stall begins nothing more.
      deliver();
      EXPECT_EQ(env.recoveryBegun(), 1u);
    }
  }
}

TEST(TrafficStall, UplinkWithoutDownlinkForTheWindowStartsTheCheck) {
  // Three polls of the counters: the first sets the baseline, the second
  // starts the stall, the third comes the window later. The connection-state
  // reads of those polls see a plain connected tunnel; the check that the
  // third starts sees the daemon's confirmed stall.
  const std::string connected = R"({"status":"connected","attempt_id":"attempt-1"})";
  StallEnv env(R"({"faults":[)"
               R"({"method":"GetTrafficStats","times":1,"result":{"bytesSent":100,"bytesRecv":50}},)"
               R"({"method":"GetTrafficStats","times":1,"result":{"bytesSent":200,"bytesRecv":50}},)"
               R"({"method":"GetTrafficStats","times":1,"result":{"bytesSent":300,"bytesRecv":50}},)"
               R"({"method":"GetStatus","times":3,"result":)" + connected + "},"
               R"({"method":"GetStatus","result":)" + stallStatus() + "}]}");
  ASSERT_TRUE(env.app().GetTrafficStats(base::Background()));
  env.fx->clock().Advance(std::chrono::seconds(1));
  ASSERT_TRUE(env.app().GetTrafficStats(base::Background()));
  EXPECT_EQ(env.fx->Count("GetStatus"), 2u);
  env.fx->clock().Advance(reachability::kDefaultStallWindow);
  ASSERT_TRUE(env.app().GetTrafficStats(base::Background()));
  EXPECT_TRUE(Eventually([&] { return env.recoveryBegun() == 1; })) << env.journal();
  // The check's own read, and then the stall watcher's.
  EXPECT_GE(env.fx->Count("GetStatus"), 4u);
}

}  // namespace
}  // namespace tavro::desktop
