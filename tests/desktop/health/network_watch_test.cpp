// The device network status and the clock watch on a fake clock and a fake
// network source: the generic rules of the codes, the pause and the one-shot
// marks, what the Linux source gives, the spacing of failed resumes of a
// parked node and the end of a resume on a refusal or a user stop.
#include "desktop/health/network_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "desktop/app_error.h"
#include "test_support/eventually.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;
using networkstatus::Code;
using networkstatus::State;

class FakeSource : public networkstatus::Source {
 public:
  State Snapshot() override {
    // Tests call Set() while a watcher thread may be taking a snapshot, so both go through the
    // mutex.
    std::lock_guard l(mu_);
    return state_;
  }
  std::unique_ptr<networkstatus::Subscription> Subscribe(const base::Context& ctx) override {
    // Runs on the system clock and not on the Rig's fake one, so a watcher notices a Set() without
    // any Advance().
    return networkstatus::watch(ctx, *this, base::SystemClock());
  }
  void Set(State s) {
    std::lock_guard l(mu_);
    state_ = std::move(s);
  }

 private:
  std::mutex mu_;
  State state_;
};

// The fake clock, counting the waits that begin on it.
class CountingClock : public base::Clock {
 public:
  base::SysTime Now() const override { return fake.Now(); }
  base::SteadyTime Steady() const override { return fake.Steady(); }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    // Counted before the wait begins. A watcher that raises this number has therefore finished the
    // work of its previous tick, which ClockWatch::Tick relies on.
    entered.fetch_add(1);
    return fake.Sleep(ctx, d);
  }
  uint64_t AddTimer(base::SteadyTime at, std::function<void()> fn) override { return fake.AddTimer(at, std::move(fn)); }
  bool StopTimer(uint64_t id) override { return fake.StopTimer(id); }
  void Advance(base::Duration d) { fake.Advance(d); }

  // Public, so that tests can reach the fake's own controls, such as AwaitSleepers and JumpWall.
  base::FakeClock fake;
  std::atomic<int64_t> entered{0};
};

// Builds a state whose Known flag is set. The type stays "wifi" even when another interface name
// is given, so a change of interface differs in the name alone.
State known(bool available, bool internet, std::string iface = "wlan0") {
  return State{true, available, internet, std::move(iface), "wifi"};
}

// A watch over a fake source with a settable active connection, recording
// the pauses and the resume's connects.
struct Rig {
  // With linuxSource the watch reads the real systemSource, and calls to source->Set() have no
  // effect on it.
  explicit Rig(bool linuxSource = false) {
    NetworkWatchOptions o;
    if (linuxSource) {
      o.source = std::make_shared<networkstatus::systemSource>();
    } else {
      o.source = source;
    }
    o.clock = &clock;
    // The callbacks capture this, so a Rig must stay where it was built and must not be moved
    // while its watch exists.
    o.activeConnection = [this]() -> std::optional<NetworkConnection> {
      std::lock_guard l(mu);
      return active;
    };
    o.keepConnectedEnabled = [this] { return keepConnected.load(); };
    o.notifyNetworkBack = [this](const base::Context&) { ++networkBack; };
    // Clears the active connection as a finished stop does. A "V2" seen after that comes from the
    // node the watch remembers.
    o.pauseStop = [this](const base::Context&) {
      ++pauses;
      std::lock_guard l(mu);
      active.reset();
    };
    o.userDisconnected = [] { return false; };
    o.connectNode = [this](const base::Context& ctx, const std::string& node) -> base::Error {
      ++connects;
      {
        std::lock_guard l(mu);
        connectedNodes.push_back(node);
      }
      // Blocks until the resume's context is cancelled. The lock above is released first, so the
      // test can still use the Rig's data in the meantime.
      if (hangConnect) {
        ctx.Wait();
        return ctx.Err();
      }
      std::lock_guard l(mu);
      return connectResult;
    };
    o.connectPool = [this](const base::Context&, const std::string& pool) -> base::Error {
      ++connects;
      std::lock_guard l(mu);
      connectedPools.push_back(pool);
      return connectResult;
    };
    o.autoSwitchPending = [this](const std::string&) { return switchPending.load(); };
    o.runAutoSwitch = [this](const base::Context&, const std::string& pool) -> base::Error {
      ++switches;
      std::lock_guard l(mu);
      // The prefix tells a pending switch from a plain pool connect while both keep their order in
      // one list.
      connectedPools.push_back("switch:" + pool);
      return connectResult;
    };
    // The answer says whether the switch episode is over; true makes the watch give up the parked
    // node even if the switch itself failed.
    o.finishAutoSwitch = [this](const base::Context&, const base::Error&) { return switchOverAfter.load(); };
    o.invalidateNetworkProbe = [this] { ++probeInvalidations; };
    // Only "access_denied" counts as a refusal here. Other errors leave the node parked for a
    // later attempt.
    o.resumeRefused = [](const base::Error& err) { return mapError(err).Kind == "access_denied"; };
    o.notifyClockChanged = [this] { ++apiClockNotices; };
    o.diagnosticLog = [this](const std::string& line) {
      std::lock_guard l(mu);
      lines.push_back(line);
    };
    watch = std::make_unique<NetworkWatch>(std::move(o));
  }
  NetworkStatusOutput Status() { return watch->GetNetworkStatus(base::Background()); }
  // The status after the resume task it started (if any) has ended.
  NetworkStatusOutput Settled() {
    // The status is taken before the wait, so it shows the moment the resume began. After a
    // refused resume this still returns "V2", and only the next call returns no code.
    auto s = Status();
    watch->Wait();
    return s;
  }

  CountingClock clock;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::mutex mu;
  std::optional<NetworkConnection> active;
  base::Error connectResult;
  std::vector<std::string> connectedNodes;
  std::vector<std::string> connectedPools;
  std::atomic<bool> switchPending{false};
  std::atomic<bool> switchOverAfter{false};
  std::atomic<int> switches{0}, probeInvalidations{0};
  std::vector<std::string> lines;
  std::atomic<bool> keepConnected{false};
  std::atomic<bool> hangConnect{false};
  std::atomic<int> pauses{0}, connects{0}, networkBack{0}, apiClockNotices{0};
  // Declared last and so destroyed first, while the clock, the mutex and the counters that its
  // callbacks use still exist.
  std::unique_ptr<NetworkWatch> watch;
};

// An unknown state counts as available and gives no code, so a source that cannot tell never
// blocks the page. A network without internet is the one case that asks for a login.
TEST(NetworkStatusTest, CodesOfKnownStatesWithoutConnection) {
  struct Case {
    const char* name;
    State state;
    Code code;
    bool available;
    bool authRequired;
  } cases[] = {
      {"unknown", State{}, Code::kNone, true, false},
      {"no network", known(false, false), Code::kNoNetwork, false, false},
      {"network without internet", known(true, false), Code::kNoInternet, false, true},
      {"usable", known(true, true), Code::kNone, true, false},
  };
  for (const auto& c : cases) {
    // A fresh Rig for each case, because the watch remembers earlier states: going from "no
    // network" to "usable" on one watch would set the recovered mark.
    Rig r;
    r.source->Set(c.state);
    const auto s = r.Status();
    EXPECT_EQ(s.Code, c.code) << c.name;
    EXPECT_EQ(s.Available, c.available) << c.name;
    EXPECT_EQ(s.AuthRequired, c.authRequired) << c.name;
    // The first nine characters are {"code":", so the code has to remain the first key.
    EXPECT_EQ(json::Dump(json::EncodeValue(s)).substr(0, 9), "{\"code\":\"") << c.name;
  }
}

TEST(NetworkStatusTest, LostNetworkPausesOnceAndResumesWhenItReturns) {
  Rig r;
  r.source->Set(known(true, true));
  {
    std::lock_guard l(r.mu);
    r.active = NetworkConnection{"de-1", ""};
  }
  EXPECT_EQ(r.Status().Code, Code::kNone);
  // The network goes away under an active connection, which gives "V2" instead of the plain
  // no-network code of the table above.
  r.source->Set(known(false, false));
  auto first = r.Status();
  EXPECT_EQ(first.Code, Code::kNetworkLostVPN);
  EXPECT_FALSE(first.Available);
  EXPECT_EQ(r.Status().Code, Code::kNetworkLostVPN) << "stays V2 while the node waits";
  // The pause runs in the background, so its count is read only after it has ended.
  r.watch->Wait();
  EXPECT_EQ(r.pauses.load(), 1) << "no second pause while the first is in progress";
  EXPECT_EQ(r.connects.load(), 0) << "no resume while the network is away";

  r.source->Set(known(true, true));
  // This one poll does two things: it reports the recovery and starts the resume, which has ended
  // by the time Settled() returns.
  auto back = r.Settled();
  EXPECT_TRUE(back.Recovered);
  EXPECT_FALSE(r.Status().Recovered) << "the recovered mark is one-shot";
  EXPECT_EQ(r.connects.load(), 1);
  // The parked connection has an empty pool, so the resume goes to the node itself and not through
  // connectPool.
  EXPECT_EQ(r.connectedNodes, std::vector<std::string>{"de-1"});
  EXPECT_EQ(r.Status().Code, Code::kNone) << "a resume that connected forgets the node";
}

TEST(NetworkStatusTest, InterfaceChangeUnderAConnectionPausesIt) {
  Rig r;
  {
    std::lock_guard l(r.mu);
    r.active = NetworkConnection{"de-1", ""};
  }
  r.source->Set(known(true, false, "wlan0"));
  // The same state without a connection would give kNoInternet, as in the table above.
  EXPECT_EQ(r.Status().Code, Code::kNone) << "the VPN context excuses a missing internet";
  r.watch->Wait();
  EXPECT_EQ(r.pauses.load(), 0);
  // The network is now fully usable, yet the move from wlan0 to eth0 alone is enough for "V2" and
  // a pause.
  r.source->Set(known(true, true, "eth0"));
  EXPECT_EQ(r.Status().Code, Code::kNetworkLostVPN);
  r.watch->Wait();
  EXPECT_EQ(r.pauses.load(), 1);
}

TEST(NetworkStatusTest, LinuxSourceAnswers) {
  Rig r(true);
  auto plain = r.Status();
  EXPECT_EQ(plain.Code, Code::kNone);
  EXPECT_TRUE(plain.Available);
  EXPECT_FALSE(r.watch->DeviceNetworkUnavailable());

  {
    std::lock_guard l(r.mu);
    r.active = NetworkConnection{"de-1", ""};
  }
  r.keepConnected = true;
  auto kept = r.Status();
  EXPECT_EQ(kept.Code, Code::kNone);
  // The source has not changed since the first poll. Availability turns false because
  // keep-connected is on while a connection is active.
  EXPECT_FALSE(kept.Available) << "with keep-connected the daemon owns the reaction";
  EXPECT_EQ(r.networkBack.load(), 0);
  // Both the setting and the connection are put back, so that the rest of the test sees a parked
  // node and nothing else.
  r.keepConnected = false;
  {
    std::lock_guard l(r.mu);
    r.active.reset();
  }

  {
    std::lock_guard l(r.mu);
    // An ordinary failure, not a refusal, so the node stays parked after the attempt.
    r.connectResult = base::Error::New("tunnel reachability probe failed");
  }
  r.watch->Park({"nl-1", ""});
  auto parked = r.Settled();
  EXPECT_EQ(parked.Code, Code::kNetworkLostVPN);
  EXPECT_TRUE(parked.Available);
  EXPECT_EQ(r.connects.load(), 1) << "a parked node is resumed";
  EXPECT_EQ(r.pauses.load(), 0) << "the Linux source never pauses";
}

TEST(NetworkStatusTest, FailedResumesAreSpacedByTheLadderDelays) {
  Rig r(true);
  {
    std::lock_guard l(r.mu);
    r.connectResult = base::Error::New("tunnel reachability probe failed");
  }
  r.watch->Park({"nl-1", ""});
  // The page polls every second; attempts start only when their delay ran out.
  std::vector<int> attemptsAt;
  for (int second = 0; second <= 520; ++second) {
    // Settled() waits for an attempt to end, so a higher count afterwards belongs to this very
    // second.
    const int before = r.connects.load();
    EXPECT_EQ(r.Settled().Code, Code::kNetworkLostVPN);
    if (r.connects.load() > before) attemptsAt.push_back(second);
    r.clock.Advance(1s);
  }
  // The gaps between attempts are 30, 60, 120 and 300 seconds: 0, 0+30, 30+60, 90+120, 210+300.
  // The loop ends at 520, just past the last one. Each poll in between must leave the count alone.
  EXPECT_EQ(attemptsAt, (std::vector<int>{0, 30, 90, 210, 510}));
}

TEST(NetworkStatusTest, RefusedResumeForgetsTheParkedNode) {
  Rig r(true);
  AppError denied;
  denied.Kind = "access_denied";
  {
    std::lock_guard l(r.mu);
    r.connectResult = denied.AsError();
  }
  r.watch->Park({"nl-1", ""});
  // Still "V2", since the answer was taken before the refusal arrived. The node is gone once
  // Settled() has returned.
  EXPECT_EQ(r.Settled().Code, Code::kNetworkLostVPN);
  EXPECT_EQ(r.connects.load(), 1);
  EXPECT_FALSE(r.watch->PausedNodeRecorded());
  for (int i = 0; i < 5; ++i) {
    // Each step of 400 s is longer than the longest gap of 300 s, so a node that was still parked
    // would be tried again.
    r.clock.Advance(400s);
    EXPECT_EQ(r.Settled().Code, Code::kNone);
  }
  EXPECT_EQ(r.connects.load(), 1) << "a refusal is never retried";
}

TEST(NetworkStatusTest, APooledNodeResumesThroughItsPoolOrItsPendingSwitch) {
  Rig r(true);
  {
    std::lock_guard l(r.mu);
    r.connectResult = base::Error::New("no candidate");
  }
  // The second value names the pool. The first resume therefore goes through connectPool, and no
  // node is connected by its own name.
  r.watch->Park({"nl-1", "independent"});
  r.watch->Park({"de-1", ""});  // a node parked already stays the one
  EXPECT_EQ(r.Settled().Code, Code::kNetworkLostVPN);
  r.switchPending = true;
  r.switchOverAfter = true;
  // 30 s is the first delay after a failed attempt. The second attempt finds the switch pending
  // and runs it in place of the pool connect.
  r.clock.Advance(30s);
  EXPECT_EQ(r.Settled().Code, Code::kNetworkLostVPN);
  // The switch failed too, because connectResult is still an error. The node is forgotten only
  // because finishAutoSwitch reported the episode as over.
  EXPECT_EQ(r.Status().Code, Code::kNone) << "the finished episode ends the wait";
  // Taken after the last poll, because the Rig's callbacks lock the same mutex and a resume would
  // block on it.
  std::lock_guard l(r.mu);
  EXPECT_EQ(r.connectedPools, (std::vector<std::string>{"independent", "switch:independent"}));
  EXPECT_TRUE(r.connectedNodes.empty());
}

TEST(NetworkStatusTest, TheWatcherForgetsProbeResultsAndKeepsTheRecoveredMark) {
  Rig r;
  r.source->Set(known(false, false));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread watcher([&, c = ctx] { r.watch->WatchNetwork(c); });
  // The first invalidation shows that the watcher is running. The network must not return before
  // the loss has been seen, or there would be nothing to recover from.
  EXPECT_TRUE(::tavro::test::Eventually([&] { return r.probeInvalidations.load() >= 1; }));
  // Whichever evaluation comes first sees the lost network before it returns.
  EXPECT_FALSE(r.watch->Evaluate(base::Background()).Recovered);
  r.source->Set(known(true, true));
  EXPECT_TRUE(::tavro::test::Eventually([&] { return r.probeInvalidations.load() >= 2; }));
  // The watcher is stopped and joined before the marks are read, so it cannot evaluate between the
  // two polls below.
  cancel();
  watcher.join();
  EXPECT_TRUE(r.Status().Recovered) << "the page's next poll sees the recovery the watcher saw";
  EXPECT_FALSE(r.Status().Recovered);
}

TEST(NetworkStatusTest, UserStopDuringAResumeCancelsIt) {
  Rig r(true);
  r.hangConnect = true;
  r.watch->Park({"nl-1", ""});
  EXPECT_EQ(r.Status().Code, Code::kNetworkLostVPN);
  // The cancel has to hit a resume that is already inside connectNode, so the test waits for the
  // call to begin.
  EXPECT_TRUE(::tavro::test::Eventually([&] { return r.connects.load() > 0; }));
  r.watch->CancelResume();
  // Returns only if CancelResume() really cancelled the context, because the hanging connect ends
  // in no other way.
  r.watch->Wait();
  EXPECT_EQ(r.Status().Code, Code::kNone);
  EXPECT_FALSE(r.watch->PausedNodeRecorded());
}

// The clock watch runs on the fake clock; every tick is one wait on it.
class ClockWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The watcher gets its own copy of the context and starts to wait on the fake clock, where it
    // stays until Tick() advances it.
    watcher_ = std::thread([this, c] { rig_.watch->WatchClock(c); });
  }
  void TearDown() override {
    // Cancel comes before join: with nobody advancing the fake clock, the watcher would otherwise
    // sleep on and the join would never return.
    cancel_();
    watcher_.join();
  }
  // One tick of 500 ms, with the wall clock moved by `jump` besides.
  void Tick(base::Duration jump = {}) {
    // The watcher must be asleep before the clock moves. An advance made too early would not wake
    // it, and the loop below would spin without end.
    ASSERT_TRUE(rig_.clock.fake.AwaitSleepers(1));
    const int64_t waits = rig_.clock.entered.load();
    // Moves the wall clock only, while Advance() moves wall and steady time together. The
    // difference between the two is thus exactly the jump.
    if (jump != base::Duration{}) rig_.clock.fake.JumpWall(jump);
    rig_.clock.Advance(500ms);
    // The tick has been handled once the watcher begins its next wait.
    while (rig_.clock.entered.load() == waits) std::this_thread::yield();
  }

  Rig rig_{true};
  base::CancelFunc cancel_;
  std::thread watcher_;
};

TEST_F(ClockWatch, AJumpOfTwoSecondsMarksExactlyOneAnswer) {
  Tick();
  EXPECT_FALSE(rig_.Status().ClockChanged);
  // In this tick the wall clock gains 2.5 s and the steady clock 0.5 s, a difference of 2 s.
  Tick(2s);
  EXPECT_TRUE(rig_.Status().ClockChanged);
  EXPECT_FALSE(rig_.Status().ClockChanged);
  EXPECT_EQ(rig_.apiClockNotices.load(), 1);
  Tick(-2s);
  EXPECT_TRUE(rig_.Status().ClockChanged) << "a jump back counts too";
  EXPECT_FALSE(rig_.Status().ClockChanged);
  std::lock_guard l(rig_.mu);
  // One line for each of the two jumps; the polls add none.
  EXPECT_EQ(std::count(rig_.lines.begin(), rig_.lines.end(), "network system clock changed; retrying clock check"), 2);
}

TEST_F(ClockWatch, ADriftOfOneSecondOrLessIsNoJump) {
  // A difference of exactly 1 s, forward or back, is still tolerated, whereas the test above
  // treats 2 s as a jump.
  Tick(1s);
  Tick(-1s);
  Tick(900ms);
  EXPECT_FALSE(rig_.Status().ClockChanged);
  EXPECT_EQ(rig_.apiClockNotices.load(), 0);
}

TEST(NetworkWatchReports, TheTypeAndTheFailureLinesFollowTheSource) {
  auto source = std::make_shared<FakeSource>();
  std::vector<std::string> lines;
  // Only a few callbacks are set. The calls made below must work with the others left empty.
  NetworkWatchOptions o;
  o.source = source;
  o.diagnosticLog = [&](const std::string& line) { lines.push_back(line); };
  o.activeBaseURL = [] { return std::string("https://api-b.test/api/v1/"); };
  NetworkWatch w(std::move(o));
  // A fresh FakeSource holds a default State, whose Known flag is false, so its type is not used.
  EXPECT_EQ(w.NetworkType(), "unknown") << "the source does not know yet";
  source->Set(known(true, false));
  EXPECT_EQ(w.NetworkType(), "wifi");

  w.LogFailure(base::Error::New("plain failure"));
  AppError denied;
  denied.Kind = "access_denied";
  w.LogFailure(denied.AsError());
  ASSERT_EQ(lines.size(), 1u) << "a failure without a network code writes nothing";
  // Only the beginning of the line is compared, so further fields may follow the cause. The state
  // printed is the one the source gives at that moment.
  EXPECT_EQ(lines[0].rfind("network class=A1 state={Known:true Available:true Internet:false Interface:wlan0 Type:wifi} "
                           "entry=https://api-b.test/api/v1/ cause=plain failure",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(NetworkWatch(NetworkWatchOptions{}).NetworkType(), "unknown") << "no source";
}

TEST(NetworkWatchReports, TheCaptivePortalLoginIsJournalledEitherWay) {
  for (const bool opens : {true, false}) {
    std::vector<std::string> urls;
    std::vector<logging::Record> journal;
    NetworkWatchOptions o;
    o.openURL = [&](const std::string& url) {
      urls.push_back(url);
      // An empty Error is success, so a single loop covers both outcomes of the same call.
      return opens ? base::Error() : base::Error::New("no browser");
    };
    o.journal = [&](const logging::Record& r) { journal.push_back(r); };
    NetworkWatch w(std::move(o));
    const base::Error err = w.OpenCaptivePortalLogin();
    EXPECT_EQ(static_cast<bool>(err), !opens);
    EXPECT_EQ(urls, (std::vector<std::string>{"http://www.msftconnecttest.com/connecttest.txt"}));
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].Event, "open_captive_portal_login");
    EXPECT_EQ(journal[0].Level, opens ? "info" : "warn");
    // Fields may be unset, so it is checked before it is read through the arrow.
    ASSERT_TRUE(journal[0].Fields);
    EXPECT_EQ(journal[0].Fields->value("result", ""), opens ? "opened" : "failed");
  }
  // With no opener set, the call has to return an error and must not try to call an empty
  // function.
  NetworkWatch without{NetworkWatchOptions{}};
  EXPECT_TRUE(without.OpenCaptivePortalLogin()) << "no opener";
}

}  // namespace
}  // namespace tavro::desktop
