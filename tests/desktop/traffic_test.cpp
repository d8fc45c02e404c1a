// The traffic quota of a whole App against the stand-in service (loopback
// HTTPS with a throw-away CA) and the daemon's counters from the stand-in
// daemon.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "httptransport/transport.h"
#include "standin_service.h"

namespace tavro::desktop {
namespace {

using daemon_fixture::AppWithDaemon;

struct TrafficEnv {
  explicit TrafficEnv(std::string scenario = "{}") {
    auto s = standin::Service::Start({});
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    svc = std::move(*s);
    ::setenv("TAVRO_API_BASE_URL", svc->BaseURL().c_str(), 1);
    api::TransportConfig cfg;
    cfg.ca_pem = svc->CACertPEM();
    cfg.proxy = [](const std::string&) { return std::string(); };
    AppWithDaemon::Options o;
    o.fakeClock = false;
    o.scenario = std::move(scenario);
    o.apiTransport = std::make_shared<api::Transport>(cfg);
    fx = std::make_unique<AppWithDaemon>(o);
  }
  ~TrafficEnv() {
    fx.reset();
    ::unsetenv("TAVRO_API_BASE_URL");
  }
  App& app() { return fx->app(); }
  void answer(const std::string& state) {
    standin::Action a;
    a.body = "{\"traffic_state\":" + state + "}";
    svc->Reset();
    svc->Always("GET", "/client/traffic-state", a);
  }
  bool exceeded() {
    auto& c = AppTestPeer::control(app());
    std::lock_guard lock(c.mu);
    return c.trafficExceeded;
  }
  void connectTo(const std::string& category) {
    ActiveConnection r;
    r.NodeID = "node-1";
    r.ConnectionID = "conn-1";
    r.Category = category;
    r.StartedAt = base::Time::FromSys(std::chrono::system_clock::now());
    app().setActiveConnection(r);
  }

  std::unique_ptr<standin::Service> svc;
  std::unique_ptr<AppWithDaemon> fx;
};

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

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
      EXPECT_TRUE(eventually([&] {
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

// The activity post of the auto-select prompt's answer (its own test here,
// beside the other tests against the stand-in service).
TEST(AutoActivity, PromptAnswerPostsFiveSortedStrings) {
  TrafficEnv env;
  // A session first: the post carries its bearer token.
  env.answer(R"({"is_unlimited":true,"is_exhausted":false})");
  ASSERT_TRUE(env.app().GetTrafficState(base::Background()));
  auto r = env.app().RespondAutoSelectPrompt(base::Background(), false);
  ASSERT_TRUE(r) << r.error().Text();
  const standin::RecordedRequest* post = nullptr;
  auto seen = env.svc->Requests();
  for (const auto& q : seen) {
    if (q.method == "POST" && q.path == "/client/activity") post = &q;
  }
  ASSERT_NE(post, nullptr);
  auto body = json::Parse(post->body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "event_id", "result", "trigger", "variant"}));
  EXPECT_EQ((*body)["event"], "auto_select_prompt_result");
  EXPECT_EQ((*body)["result"], "declined");
  EXPECT_EQ((*body)["trigger"], "manual_failures");
  EXPECT_EQ((*body)["variant"], "");
  EXPECT_EQ((*body)["event_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(post->Header("X-Client-Channel"), "direct");
  EXPECT_EQ(post->Header("X-Client-Platform"), "linux");
  EXPECT_FALSE(post->Header("X-Device-ID").empty());
  EXPECT_FALSE(post->Header("Authorization").empty());
}

}  // namespace
}  // namespace tavro::desktop
