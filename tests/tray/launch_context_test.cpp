// The launch decision on a fake clock: the skip-reason table, the
// configuration wait with its 120-second mark, the once-per-run decision and
// the plan that ConnectOnLaunch takes at most once.
#include "desktop/launch_context.h"
#include "desktop/app_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "tray/fakes.h"

namespace tavro::desktop {
namespace {

// Supplies the answers of the LaunchHooks callbacks from plain fields, so a test steers the launch
// decision by changing a field and reads back what was logged. A LaunchState is built on Hooks(),
// InitializeLaunch starts the run, PrepareLaunchConnect decides and TakeLaunchPlan hands out the
// resulting plan. The defaults describe a run that connects: signed in, configuration fetched,
// disconnected, manual mode. The hooks capture this, so a World must outlive its LaunchState and
// is declared before it. Fields that change while the decision runs on another thread are atomic.
struct World {
  std::atomic<uint64_t> epoch{7};
  std::atomic<bool> userDisconnected{false};
  bool launchAtLogin = true, connectOnLaunch = true;
  ConnectMode mode = ConnectMode::kManual;
  bool modeFails = false;
  std::atomic<bool> fromCache{false};
  std::atomic<bool> fetched{true};
  bool forcedUpdate = false, maintenance = false, signedIn = true, serviceDown = false;
  std::string state = "disconnected";
  bool stateFails = false, busy = false, otherVPN = false;
  bool trafficHeld = true, trafficExhausted = false;
  std::atomic<int> refreshes{0}, trafficFetches{0};
  tavro::sandbox::SandboxKind sandbox = tavro::sandbox::SandboxKind::kNone;
  // Guards logs, because the log hook can run on the thread of std::async while the test thread
  // reads.
  std::mutex mu;
  std::vector<std::string> logs;

  // The lambdas read the fields at each call and not when the hooks are built, so a change made
  // after the LaunchState exists is seen by its next question.
  LaunchHooks Hooks() {
    LaunchHooks h;
    h.currentEpoch = [this] { return epoch.load(); };
    h.userDisconnected = [this] { return userDisconnected.load(); };
    h.loadSettings = [this]() -> base::Result<LaunchSettings> { return LaunchSettings{launchAtLogin, connectOnLaunch}; };
    // Fails in every run, which proves that a failed refresh does not stop the decision. It also
    // leaves one log line that the tests have to count: one line means no skip reason, two mean
    // one.
    h.refreshLaunchAtLogin = [](bool) { return base::Error::New("read-only folder"); };
    h.connectionMode = [this](const base::Context&) -> base::Result<ConnectMode> {
      if (modeFails) return base::Fail(base::Error::New("mode unreadable"));
      return mode;
    };
    h.config = [this] { return LaunchConfigView{fromCache.load(), fetched.load(), forcedUpdate, maintenance}; };
    // Only counts. It leaves fromCache as it is, so a refresh alone cannot end the configuration
    // wait.
    h.refreshConfig = [this](const base::Context&) { ++refreshes; };
    h.signedIn = [this] { return signedIn; };
    h.ensureBackgroundService = [this](const base::Context&) {
      return serviceDown ? base::Error::New("daemon unreachable") : base::Error();
    };
    h.connectionState = [this](const base::Context&) -> base::Result<ConnectionStateValue> {
      if (stateFails) return base::Fail(base::Error::New("status failed"));
      return ConnectionStateValue::FromText(state);
    };
    h.connectBusy = [this] { return busy; };
    h.otherVPN = [this](const base::Context&) { return otherVPN; };
    h.trafficHeld = [this] { return trafficHeld; };
    // Marks the traffic figures as held, as a fetch that succeeded would.
    h.fetchTraffic = [this](const base::Context&) {
      ++trafficFetches;
      trafficHeld = true;
    };
    h.trafficExhausted = [this] { return trafficExhausted; };
    h.sandboxKind = [this] { return sandbox; };
    h.log = [this](const std::string& l) {
      std::lock_guard g(mu);
      logs.push_back(l);
    };
    return h;
  }
  // Returns a copy made under the lock, so the caller can index it while more lines arrive.
  std::vector<std::string> Logs() {
    std::lock_guard g(mu);
    return logs;
  }
};

// The spaces are deliberate: a connecting case expects "n9" back, so the id has to be trimmed. The
// second value says that the page came up; "page failed" passes false.
const LaunchConnectInput kReady{" n9 ", true};

TEST(LaunchContext, SkipReasons) {
  struct Case {
    const char* name;
    // Changes only what the case is about in a World that would otherwise connect, so the reason
    // found can come from nothing else.
    std::function<void(World&)> set;
    LaunchConnectInput in;
    const char* reason;  // empty: connects
  };
  const Case cases[] = {
      {"connects", [](World&) {}, kReady, ""},
      {"failed tunnel does not block", [](World& w) { w.state = "failed"; }, kReady, ""},
      {"user disconnected", [](World& w) { w.userDisconnected = true; }, kReady, "user_disconnected"},
      {"no selection", [](World&) {}, {"  ", true}, "no_last_selection"},
      {"automatic needs none", [](World& w) { w.mode = ConnectMode::kAuto; }, {"", true}, ""},
      {"forced update", [](World& w) { w.forcedUpdate = true; }, kReady, "forced_update"},
      {"maintenance", [](World& w) { w.maintenance = true; }, kReady, "maintenance"},
      {"not signed in", [](World& w) { w.signedIn = false; }, kReady, "not_logged_in"},
      {"daemon down", [](World& w) { w.serviceDown = true; }, kReady, "service_unavailable"},
      {"state unreadable", [](World& w) { w.stateFails = true; }, kReady, "service_unavailable"},
      {"connected", [](World& w) { w.state = "connected"; }, kReady, "already_connected"},
      {"connecting", [](World& w) { w.state = "connecting"; }, kReady, "already_connecting"},
      {"disconnecting", [](World& w) { w.state = "disconnecting"; }, kReady, "already_connecting"},
      {"connect running", [](World& w) { w.busy = true; }, kReady, "already_connecting"},
      {"other vpn", [](World& w) { w.otherVPN = true; }, kReady, "other_vpn"},
      {"exhausted",
       [](World& w) {
         // Without held figures the fetch hook has something to do; the exhausted answer does not
         // depend on it.
         w.trafficHeld = false;
         w.trafficExhausted = true;
       },
       kReady, "traffic_exhausted"},
      {"page failed", [](World&) {}, {"n9", false}, "startup_failed"},
      {"maintenance before login", [](World& w) {
         // Both causes hold at once. Expecting "maintenance" makes the order of the checks part of
         // the contract, not just the set of reasons.
         w.maintenance = true;
         w.signedIn = false;
       },
       kReady, "maintenance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.set(w);
    // Nobody advances this clock, so a case that entered the configuration wait would hang. None
    // does, because the default configuration is fetched and not from the cache.
    base::FakeClock clock;
    LaunchState ls(w.Hooks(), &clock);
    ls.InitializeLaunch(true);
    auto out = ls.PrepareLaunchConnect(base::Background(), c.in);
    // A skip is a successful result with connect set to false, not an error.
    ASSERT_TRUE(out);
    // Tests the first character of the reason: "" starts with the terminating zero, so a connect
    // is expected, while "maintenance" starts with 'm' and expects none.
    EXPECT_EQ(out->connect, !*c.reason);
    auto logs = w.Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], "launch at login refresh failed: read-only folder");
    if (*c.reason) {
      ASSERT_EQ(logs.size(), 2u);
      EXPECT_EQ(logs[1], std::string("launch connect skipped: ") + c.reason);
    } else {
      EXPECT_EQ(out->mode, w.mode);
      // In manual mode " n9 " comes out as "n9"; the automatic case goes in with "" and must come
      // out without a node.
      EXPECT_EQ(out->nodeId, w.mode == ConnectMode::kAuto ? "" : "n9");
      EXPECT_EQ(logs.size(), 1u);
    }
  }
}

TEST(LaunchContext, DecidesOncePerAutostartedRun) {
  struct Case {
    bool autostart, launchAtLogin, connectOnLaunch;
  };
  // Each case switches off one of the three conditions. That alone must prevent the connect, and
  // quietly, unlike the reasons in the table above.
  for (const Case& c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
    World w;
    w.launchAtLogin = c.launchAtLogin;
    w.connectOnLaunch = c.connectOnLaunch;
    base::FakeClock clock;
    LaunchState ls(w.Hooks(), &clock);
    ls.InitializeLaunch(c.autostart);
    auto out = ls.PrepareLaunchConnect(base::Background(), kReady);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->connect);
    EXPECT_EQ(w.Logs().size(), 1u);  // no skip reason written
  }
  World w;
  base::FakeClock clock;
  LaunchState ls(w.Hooks(), &clock);
  ls.InitializeLaunch(true);
  EXPECT_TRUE(ls.PrepareLaunchConnect(base::Background(), kReady)->connect);
  // Nothing changed in the World between the two calls; only the used-up decision explains the
  // different answer.
  EXPECT_FALSE(ls.PrepareLaunchConnect(base::Background(), kReady)->connect);
  // A failed mode read uses the decision up.
  World w2;
  w2.modeFails = true;
  LaunchState ls2(w2.Hooks(), &clock);
  ls2.InitializeLaunch(true);
  // An unreadable mode comes back as an error, not as a skip. The mode is readable again for the
  // next call, which still may not connect.
  EXPECT_FALSE(ls2.PrepareLaunchConnect(base::Background(), kReady));
  w2.modeFails = false;
  EXPECT_FALSE(ls2.PrepareLaunchConnect(base::Background(), kReady)->connect);
}

TEST(LaunchContext, ConfigurationWaitEndsAtTheMarkFromStartUp) {
  World w;
  w.fromCache = true;  // a cached configuration is not enough
  base::FakeClock clock;
  LaunchState ls(w.Hooks(), &clock);
  ls.InitializeLaunch(true);
  clock.Advance(std::chrono::seconds(20));  // the page asks 20 s after start-up
  // Runs on its own thread because the call blocks on the fake clock until this thread advances
  // it.
  auto done = std::async(std::launch::async, [&] { return ls.PrepareLaunchConnect(base::Background(), kReady); });
  for (int k = 1; k <= 20; ++k) {
    // Both conditions are needed: the k-th refresh has run and the thread is asleep again.
    // Advancing before it sleeps would start the next five seconds from a later time and shift the
    // count.
    ASSERT_TRUE(tray::test::WaitUntil([&] { return w.refreshes.load() == k && clock.Sleepers() == 1; }));
    clock.Advance(std::chrono::seconds(5));
  }
  auto out = done.get();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->connect);
  EXPECT_EQ(w.Logs().back(), "launch connect skipped: config_timeout");
  // The mark counts from InitializeLaunch, not from the page's question: 20 s plus 20 steps of 5 s
  // is 120 s. At 120 s the wait ends without another refresh, hence 20 and not 21.
  EXPECT_EQ(w.refreshes.load(), 20);  // at 20, 25, ... 115 s
}

TEST(LaunchContext, ConfigurationWaitEndsWithAFetchOrADisconnect) {
  for (bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "fetched");
    World w;
    w.fromCache = true;
    base::FakeClock clock;
    LaunchState ls(w.Hooks(), &clock);
    ls.InitializeLaunch(true);
    auto done = std::async(std::launch::async, [&] { return ls.PrepareLaunchConnect(base::Background(), kReady); });
    ASSERT_TRUE(tray::test::WaitUntil([&] { return w.refreshes.load() == 1 && clock.Sleepers() == 1; }));
    clock.Advance(std::chrono::seconds(5));
    ASSERT_TRUE(tray::test::WaitUntil([&] { return w.refreshes.load() == 2 && clock.Sleepers() == 1; }));
    // The change is made during the second sleep, so it takes effect when the clock moves on, well
    // before the 120-second mark.
    if (disconnect) {
      w.userDisconnected = true;
    } else {
      w.fromCache = false;
    }
    clock.Advance(std::chrono::seconds(5));
    auto out = done.get();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->connect, !disconnect);
    if (disconnect) {
      EXPECT_EQ(w.Logs().back(), "launch connect skipped: user_disconnected");
    }
  }
}

TEST(LaunchContext, PlanIsTakenOnceAndCancelledByAStop) {
  World w;
  base::FakeClock clock;
  LaunchState ls(w.Hooks(), &clock);
  EXPECT_FALSE(ls.TakeLaunchPlan(base::Background()));  // none yet
  ls.InitializeLaunch(true);
  ASSERT_TRUE(ls.PrepareLaunchConnect(base::Background(), kReady)->connect);
  auto plan = ls.TakeLaunchPlan(base::Background());
  ASSERT_TRUE(plan);
  // The plan carries the epoch of the World, 7 by default.
  EXPECT_EQ(plan->epoch, 7u);
  EXPECT_EQ(plan->nodeID, "n9");
  auto again = ls.TakeLaunchPlan(base::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(desktop::AsAppError(again.error())->Message, "launch connection cancelled");
  EXPECT_EQ(desktop::AsAppError(again.error())->Kind, "cancelled");

  // The unary plus turns each lambda into a function pointer, giving both the one type that the
  // list needs. Each changes the World between decision and taking: the epoch goes from 7 to 8, or
  // another connect is under way.
  for (auto set : {+[](World& x) { ++x.epoch; }, +[](World& x) { x.state = "connecting"; }}) {
    World v;
    LaunchState s(v.Hooks(), &clock);
    s.InitializeLaunch(true);
    ASSERT_TRUE(s.PrepareLaunchConnect(base::Background(), kReady)->connect);
    set(v);
    EXPECT_FALSE(s.TakeLaunchPlan(base::Background()));
  }
}

TEST(LaunchContext, WindowShownAndSandbox) {
  World w;
  LaunchState ls(w.Hooks());
  ls.InitializeLaunch(false);
  EXPECT_EQ(ls.GetLaunchContext().windowShown, false);
  EXPECT_TRUE(ls.GetLaunchContext().launchAtLoginSupported);
  // Returns true for the first showing only, so a caller can tell when to announce it.
  EXPECT_TRUE(ls.MarkWindowShown());
  EXPECT_FALSE(ls.MarkWindowShown());
  EXPECT_TRUE(ls.GetLaunchContext().windowShown);
  // Set after the LaunchState was built: the sandbox kind is asked for anew with each context.
  w.sandbox = sandbox::SandboxKind::kSnap;
  EXPECT_FALSE(ls.GetLaunchContext().launchAtLoginSupported);
}

}  // namespace
}  // namespace tavro::desktop
