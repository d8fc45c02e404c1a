// The recovery ladder on the real connect road, against the stand-in
// service and daemon (see connect_env.h), with probes that pass only for the
// node the test names: a person's failed connect climbs S1 (the region, two
// at most, alternates first), S2 (the section's fallback) and hands off to
// the timed retries, whose round brings the origin back; a person's connect
// takes over from a waiting run.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "base/time.h"
#include "desktop/app_error.h"
#include "desktop/connect_env.h"
#include "desktop/recovery/removed_service.h"
#include "desktop/jump_clock.h"
#include "ladder_desk.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder.h"
#include "test_support/eventually.h"
#include "desktop/stop/tunnel_stop.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using connect_env::ConnectEnv;
using connect_env::daemonCalls;
using connect_env::node;

const std::vector<std::string> kNodes = {"de-o", "de-1", "de-2", "de-3", "de-4"};

// The node whose probe passes (empty: none).
class PassingNode {
 public:
  void Set(const std::string& id) {
    std::lock_guard l(mu_);
    id_ = id;
  }
  std::string Get() {
    std::lock_guard l(mu_);
    return id_;
  }

 private:
  std::mutex mu_;
  std::string id_;
};

struct LadderRoad {
  ConnectEnv c;
  standin::LadderDesk desk{c.svc(), kNodes};
  std::shared_ptr<PassingNode> passing = std::make_shared<PassingNode>();

  // The App on `clock` (outliving this) when given, else on the system's.
  explicit LadderRoad(std::vector<base::Duration> delays, base::Clock* clock = nullptr)
      : c(connect_env::ConnectEnvOptions{.appClock = clock}) {
    auto origin = node("de-o");
    origin.Alternates = {"de-3"};
    Servers({origin, node("de-1"), node("de-2"), node("de-3"), node("de-4"), node("nl-ams-1", "NL")});
    AppTestPeer::setProbe(c.app(), c.svc().CACertPEM(), standin::LadderDesk::ProbeTargets(c.svc()));
    // A failing probe's second round comes after 50 ms instead of 4 s.
    AppTestPeer::setProbeRoundGap(c.app(), 50ms);
    standin::LadderDesk::ProbeWhile(c.svc(), [this] { return lastStarted() == passing->Get(); });
    AppTestPeer::setLadderTiming(c.app(), [delays]() -> std::optional<LadderTiming> {
      LadderTiming t;
      t.delays = delays;
      t.poll = 20ms;
      return t;
    });
  }

  // The list the App holds and the service answers.
  void Servers(std::vector<apirecords::GroupedServer> servers) {
    c.SetServers(std::move(servers));
    standin::LadderDesk::ServeServers(c.svc(), json::EncodeText(c.snapshot().response));
  }

  std::string lastStarted() {
    auto calls = daemonCalls(c.env(), "StartTunnel");
    return calls.empty() ? "" : calls.back()["params"].value("nodeId", "");
  }
  std::vector<std::string> started() {
    std::vector<std::string> out;
    for (const auto& call : daemonCalls(c.env(), "StartTunnel")) out.push_back(call["params"].value("nodeId", ""));
    return out;
  }
  // The recovery journal's events, each as "event" plus its telling fields.
  std::vector<std::string> ladderEvents() {
    std::vector<std::string> out;
    std::stringstream lines(c.Journal());
    for (std::string line; std::getline(lines, line);) {
      auto v = json::Parse(line);
      if (!v || v->value("cat", "") != "recovery") continue;
      const auto& f = (*v)["fields"];
      std::string e = v->value("event", "");
      if (e.rfind("ladder_", 0) != 0 && e.rfind("candidate_", 0) != 0) continue;
      for (const char* k : {"trigger", "level", "type", "node_id", "source", "result"}) {
        if (f.is_object() && f.contains(k) && f[k].is_string()) e += " " + f[k].get<std::string>();
      }
      if (f.is_object() && f.contains("delay_ms")) e += " " + std::to_string(f["delay_ms"].get<int64_t>());
      out.push_back(e);
    }
    return out;
  }
  bool await(const std::function<bool()>& pred, std::chrono::seconds limit = 90s) {
    return ::tavro::test::Eventually(pred, limit, 5ms);
  }
};

std::vector<std::string> upTo(const std::vector<std::string>& v, const std::string& last) {
  std::vector<std::string> out;
  for (const auto& e : v) {
    out.push_back(e);
    if (e == last) break;
  }
  return out;
}

TEST(LadderRoad, AFailedConnectClimbsS1ThenS2ThenRetriesUntilTheOriginIsBack) {
  LadderRoad r({300ms});
  auto result = r.c.app().ConnectNode(base::Background(), "de-o");
  ASSERT_FALSE(result);
  const AppError* e = AsAppError(result.error());
  ASSERT_TRUE(e) << result.error().Text();
  EXPECT_EQ(e->Kind, "probe_failed");
  EXPECT_EQ(e->TriedNodes, 5) << "the run's tried nodes";
  // The origin, the region's two (alternates first), then the section's
  // fallback of the nodes not tried yet.
  auto scheduled = [&](const std::string& e) {
    return [&r, e] {
      const auto events = r.ladderEvents();
      return std::find(events.begin(), events.end(), e) != events.end();
    };
  };
  ASSERT_TRUE(r.await(scheduled("ladder_retry_scheduled 300"))) << "the retry loop waits";
  EXPECT_EQ(upTo(r.started(), "de-4"), (std::vector<std::string>{"de-o", "de-3", "de-1", "de-2", "de-4"}));
  EXPECT_EQ(upTo(r.ladderEvents(), "ladder_retry_scheduled 300"),
            (std::vector<std::string>{"ladder_start initial_connect",
                                      "ladder_level S1",
                                      "candidate_pick de-3 alternates",
                                      "candidate_result de-3 probe_failed",
                                      "candidate_pick de-1 list_order",
                                      "candidate_result de-1 probe_failed",
                                      "ladder_exit S1 escalate:S2",
                                      "ladder_level S2",
                                      "candidate_pick de-2 list_order",
                                      "candidate_result de-2 probe_failed",
                                      "candidate_pick de-4 list_order",
                                      "candidate_result de-4 probe_failed",
                                      "ladder_exit S2 escalate:S3",
                                      "ladder_level S3",
                                      "ladder_retry_scheduled 300"}));
  ASSERT_TRUE(AppTestPeer::ladderStatusOutput(r.c.app()));
  EXPECT_EQ(AppTestPeer::ladderStatusOutput(r.c.app())->Level, LadderLevel::kS3);

  // The origin comes back: the retry round's own attempt at it connects.
  r.passing->Set("de-o");
  ASSERT_TRUE(r.await([&] {
    auto active = r.c.app().currentActiveConnection();
    return active && active->NodeID == "de-o" && !AppTestPeer::ladderStatusOutput(r.c.app());
  }));
  // The ladder's exit is written after its status is cleared.
  ASSERT_TRUE(r.await(scheduled("ladder_exit S3 connected")));
  const auto events = r.ladderEvents();
  EXPECT_EQ(events.back(), "ladder_exit S3 connected");
  EXPECT_EQ(std::count(events.begin(), events.end(), "candidate_result de-o connected"), 1);
  EXPECT_EQ(r.lastStarted(), "de-o");
  EXPECT_FALSE(AppTestPeer::removedService(r.c.app()).Current()) << "never created here";
}

TEST(LadderRoad, APersonsConnectTakesOverFromAWaitingRun) {
  LadderRoad r({60s});
  r.Servers({node("de-o"), node("nl-ams-1", "NL")});
  ASSERT_FALSE(r.c.app().ConnectNode(base::Background(), "de-o"));
  ASSERT_TRUE(r.await([&] {
    const auto events = r.ladderEvents();
    return std::find(events.begin(), events.end(), "ladder_retry_scheduled 60000") != events.end();
  })) << "the retry loop waits";
  ASSERT_TRUE(AppTestPeer::ladderStatusOutput(r.c.app()));
  EXPECT_EQ(AppTestPeer::ladderStatusOutput(r.c.app())->Level, LadderLevel::kS3);
  EXPECT_GT(AppTestPeer::ladderStatusOutput(r.c.app())->NextRetrySeconds, 50);

  r.passing->Set("de-o");
  const auto began = std::chrono::steady_clock::now();
  auto result = r.c.app().ConnectNode(base::Background(), "de-o");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_FALSE(AppTestPeer::ladderStatusOutput(r.c.app())) << "the run ended";
  const auto events = r.ladderEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "ladder_exit S3 superseded"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "ladder_round"), 0) << "no round ran";
  EXPECT_TRUE(HasAppErrorKind(r.c.app().RetryLadderNow(base::Background()), "service_unavailable"));
}

TEST(LadderRoad, TheWatchdogRestartsALostConnectionsIntentWithAnImmediateRoundIncludingS1) {
  // The App's clock runs on the wall; the test skips the watchdog's ticks
  // by moving it forward.
  test::JumpClock clock;
  LadderRoad r({60s}, &clock);
  r.Servers({node("de-o"), node("de-1"), node("de-2")});
  r.passing->Set("de-o");
  ASSERT_TRUE(r.c.app().ConnectNode(base::Background(), "de-o"));
  auto [watch, stopWatch] = base::WithCancel(base::Background());
  std::thread watchdog([&, ctx = watch] { AppTestPeer::watchLadder(r.c.app(), ctx); });
  const std::thread::id watchdogThread = watchdog.get_id();

  // The connection goes without anyone guarding the intent to stay connected.
  r.passing->Set("de-1");
  (void)AppTestPeer::tunnelStop(r.c.app()).Stop(base::Background(), StopTrigger::kStall, DisconnectReason::kStalled);
  (void)AppTestPeer::takeActiveConnection(r.c.app());
  const base::Time lostAt = base::Time::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count() * 1000000LL);
  // Each tick's wait passes at once: the clock moves a tick forward whenever
  // the watchdog begins one, until it restarts the intent.
  const auto restarted = [&] { return connect_env::contains(r.ladderEvents(), "ladder_watchdog_restart"); };
  int waits = clock.SleepsOf(watchdogThread);
  ASSERT_TRUE(r.await([&] {
    if (restarted()) return true;
    if (const int now = clock.SleepsOf(watchdogThread); now > waits) {
      waits = now;
      clock.Jump(1s);
    }
    return false;
  })) << r.c.Journal();
  const bool back = r.await([&] {
    auto active = r.c.app().currentActiveConnection();
    return active && active->NodeID == "de-1" && !AppTestPeer::ladderStatusOutput(r.c.app());
  });
  stopWatch();
  watchdog.join();
  ASSERT_TRUE(back);
  // The restart's journal time (in whole milliseconds, as the loss's above).
  std::optional<base::Time> restartedAt;
  std::stringstream lines(r.c.Journal());
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    if (!v || v->value("event", "") != "ladder_watchdog_restart") continue;
    auto ts = base::ParseRFC3339(v->value("ts", ""));
    ASSERT_TRUE(ts) << line;
    restartedAt = *ts;
  }
  ASSERT_TRUE(restartedAt) << r.c.Journal();
  EXPECT_GE(restartedAt->Sub(lostAt), 10s) << "ten seconds unguarded first";
  EXPECT_EQ(r.ladderEvents(), (std::vector<std::string>{"ladder_watchdog_restart",
                                                        "ladder_start watchdog",
                                                        "ladder_level S0",
                                                        "ladder_round",
                                                        "candidate_pick de-o origin",
                                                        "candidate_result de-o probe_failed",
                                                        "ladder_exit S0 escalate:S1",
                                                        "ladder_level S1",
                                                        "candidate_pick de-1 list_order",
                                                        "candidate_result de-1 connected",
                                                        "ladder_exit S1 connected"}))
      << "the first round ran at once, with S1";
}

}  // namespace
}  // namespace tavro::desktop
