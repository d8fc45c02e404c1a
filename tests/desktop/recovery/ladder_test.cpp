// The ladder's driver and retry loop on a fake clock, with the connect road
// replaced by recording hooks: the S3 schedule, a busy connect-run lock, the
// wake token, the watchdog's restart, a user's connect superseding a waiting
// or a running round, and the errors that end the user's intent.
#include "desktop/recovery/ladder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apirecords/errors.h"
#include "desktop/app_error.h"
#include "desktop/connect_failure.h"
#include "test_support/eventually.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// The country decides who counts as the origin's region: with DE as the default, only a server
// given another country falls outside it.
apirecords::GroupedServer server(const std::string& id, const std::string& country = "DE") {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.CountryCode = country;
  s.Protocols = {apirecords::ServerProtocolEntry{"vless", id, 443, "online", std::nullopt}};
  return s;
}

// A failure that does not end the user's intent, so the ladder goes on to its next step and, at
// the end of the round, to the next wait.
base::Error probeFailed() {
  AppError e;
  e.Kind = "probe_failed";
  e.Message = "node unreachable";
  e.TriedNodes = 1;
  return e.AsError();
}

// Counts the waits that begin, so the driver moves the clock once per wait.
class CountingClock : public base::Clock {
 public:
  base::SysTime Now() const override { return fake.Now(); }
  base::SteadyTime Steady() const override { return fake.Steady(); }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    // Counted before the fake clock has registered the sleeper. For a moment the count is
    // therefore ahead of the clock, and the driver has to check for a real sleeper as well.
    entered.fetch_add(1);
    return fake.Sleep(ctx, d);
  }
  base::FakeClock fake;
  // Raised on the ladder's thread and read on the driver's.
  std::atomic<int64_t> entered{0};
};

// A ladder over recording hooks. Connects fail unless `connectsTo` names the
// node; each call is kept with the fake time it began at.
class Harness {
 public:
  // What one call of the connect hook was asked to do: the candidates in order, the fake time
  // since the harness was built, and whether the context marked it as an automatic switch.
  struct Call {
    std::vector<std::string> nodes;
    base::Duration at;
    bool autoSwitch = false;
  };

  // Four German servers and one Dutch one share a single section. With o as the origin, a1 to a3
  // are its region, while n1 can be reached only through the section's fallback.
  Harness() {
    snapshot_ = std::make_shared<ServerSnapshot>();
    snapshot_->response.Servers = {server("o"), server("a1"), server("a2"), server("a3"), server("n1", "NL")};
    access::Section s;
    s.Key = "independent";
    s.Servers = snapshot_->response.Servers;
    snapshot_->sections = {s};
    // The start of the fake time line: Call::at is measured from here, so 30s means thirty seconds
    // of clock movement.
    start_ = clock_.Steady();

    RecoveryLadderOptions o;
    o.clock = &clock_;
    // The event's name is put into its fields, so one list keeps both in order. The lock is needed
    // because the ladder writes from its own thread while the test reads.
    o.journal = [this](const std::string& event, json::Value f) {
      std::lock_guard l(mu_);
      f["event"] = event;
      events_.push_back(std::move(f));
    };
    o.currentEpoch = [this] { return epoch.load(); };
    o.userDisconnected = [this] { return disconnected.load(); };
    o.hasActiveConnection = [this] { return connected.load(); };
    // A real lock and not a stub, so a round competes for it with the test, which can hold it or
    // take it over.
    o.tryLockConnectRun = [this] { return lock.TryLock(); };
    // The run's context is derived from the caller's, which lets a cancelled ladder reach a
    // connect that is already under way.
    o.beginConnectionRun = [](const base::Context& ctx, uint64_t) -> base::Result<ConnectionRun> {
      auto [c, cancel] = base::WithCancel(ctx);
      return ConnectionRun{c, cancel};
    };
    // Empty unless a test sets it; an error here ends the round before any connect is tried.
    o.ensureSession = [this](const base::Context&) { return sessionError; };
    o.serverSnapshot = [this](const base::Context&, bool) -> base::Result<std::shared_ptr<const ServerSnapshot>> {
      return std::shared_ptr<const ServerSnapshot>(snapshot_);
    };
    o.cachedSnapshot = [this] { return std::shared_ptr<const ServerSnapshot>(snapshot_); };
    // Stands in for the connect road. It reports each candidate to the ladder, records the call
    // and then decides the outcome in a fixed order: a blocking connect first, then a set error,
    // then the node named by connectsTo, and otherwise a failed probe.
    o.connectSequence = [this](const base::Context& ctx, const ServerSnapshot&,
                               const std::vector<apirecords::GroupedServer>& candidates,
                               bool) -> base::Result<ConnectResultOutput> {
      Call call;
      const auto trace = ladderTraceOf(ctx);
      for (size_t i = 0; i < candidates.size(); ++i) {
        // Picks are reported as the real road would, with the position in the list as the attempt
        // number; the trace comes from the context the ladder handed in.
        ladder_->TracePick(trace, candidates[i].ID, i);
        call.nodes.push_back(candidates[i].ID);
      }
      call.at = clock_.Steady() - start_;
      // The value is a pointer that is null when the context carries no such key, so it is tested
      // before it is read.
      call.autoSwitch = ctx.Value(autoSwitchKey) && *ctx.Value(autoSwitchKey);
      {
        // The lock is held for this block only. A blocking connect that kept it would leave the
        // test stuck in callCount while it waits to see the call.
        std::lock_guard l(mu_);
        calls_.push_back(call);
      }
      if (blockConnect) {
        // A connect that runs until its context ends.
        std::mutex m;
        std::condition_variable cv;
        // Notifying under the mutex closes the gap between the waiter's check of Done and its
        // going to sleep. The registration is declared after the mutex and the condition variable,
        // so it is destroyed before them.
        auto reg = ctx.OnDone([&] {
          std::lock_guard l(m);
          cv.notify_all();
        });
        std::unique_lock l(m);
        cv.wait(l, [&] { return ctx.Done(); });
        return base::Fail(ctx.Err());
      }
      if (connectError) return base::Fail(connectError);
      for (const auto& c : candidates) {
        // One matching candidate is enough, wherever it stands in the list: with connectsTo set to
        // a2, the call for a1 and a2 succeeds as a whole.
        if (c.ID == connectsTo) return ConnectResultOutput{"connected", c.ID, false, 1, true, std::nullopt};
      }
      return base::Fail(probeFailed());
    };
    // Automatic selection succeeds at once. The suffix records whether the ladder marked the call
    // as an automatic switch, so pool and mark can be checked in one string.
    o.runAutoPool = [this](const base::Context& ctx, const std::string& pool) -> base::Result<ConnectResultOutput> {
      std::lock_guard l(mu_);
      pools_.push_back(pool + (ctx.Value(autoSwitchKey) && *ctx.Value(autoSwitchKey) ? "/switch" : ""));
      return ConnectResultOutput{"connected", "a3", false, 1, true, std::nullopt};
    };
    o.policyStop = [this](const base::Context&, DisconnectReason r) {
      std::lock_guard l(mu_);
      stops_.emplace_back(base::ToWire(r));
    };
    o.unguarded = [this] { return unguarded.load(); };
    // Without a value the ladder keeps its own delays, which is what the expected 30, 60, 120 and
    // 300 seconds below measure.
    o.timing = [this]() -> std::optional<LadderTiming> { return timing; };
    // The connect hook uses ladder_ itself. That works because the hook first runs when a test
    // starts something, after this assignment.
    ladder_ = std::make_unique<RecoveryLadder>(std::move(o));
  }
  // The driver goes first, since it uses the clock and a thread that is still joinable would
  // terminate the process on destruction. The ladder follows while the lock and the recorded lists
  // its hooks use are still alive.
  ~Harness() {
    stopDriver();
    ladder_.reset();
  }

  RecoveryLadder& ladder() { return *ladder_; }
  base::FakeClock& clock() { return clock_.fake; }

  // Moves the fake clock by `step` whenever the loop waits on it.
  void startDriver(base::Duration step = 1s) {
    driving_ = true;
    // The wait the loop is in has not been moved past yet, nor one it has
    // counted but is not yet seen sleeping in: the clock moves only while the
    // loop sleeps, so taking the last count as unhandled is always safe.
    const int64_t seen = clock_.entered.load() - 1;
    driver_ = std::thread([this, step, seen] {
      int64_t handled = seen;
      while (driving_) {
        // Both conditions matter: a new wait has been counted, and somebody is really asleep on
        // the clock. The 20 ms limit lets the thread look at driving_ again when no sleeper turns
        // up.
        if (clock_.entered.load() > handled && clock_.fake.AwaitSleepers(1, 20ms)) {
          // Read again after the sleeper was seen, so the wait about to be moved past is marked as
          // handled and one wait does not get two steps.
          handled = clock_.entered.load();
          clock_.fake.Advance(step);
        } else {
          std::this_thread::sleep_for(200us);
        }
      }
    });
  }
  void stopDriver() {
    driving_ = false;
    // The check makes a second call harmless: tests stop the driver themselves and the destructor
    // does it again.
    if (driver_.joinable()) driver_.join();
  }

  // Polls (real time, bounded) until pred holds.
  bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    return ::tavro::test::Eventually(pred, limit, 200us);
  }
  // The waits the retry loop announced, in milliseconds and in order. Many tests wait for this
  // list to grow, because a new entry means the previous round is over.
  std::vector<int64_t> scheduledDelays() {
    std::lock_guard l(mu_);
    std::vector<int64_t> out;
    for (const auto& e : events_) {
      if (e["event"] == "ladder_retry_scheduled") out.push_back(e["delay_ms"].get<int64_t>());
    }
    return out;
  }
  size_t countEvent(const std::string& name) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e["event"] == name ? 1 : 0;
    return n;
  }
  std::vector<std::string> exits() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e["event"] == "ladder_exit") out.push_back(e["type"].get<std::string>());
    }
    return out;
  }
  // Recorded state, read under the harness lock.
  template <class F>
  auto locked(F f) {
    // The result is returned by value, so callers get a copy taken under the lock. The function
    // passed in must not call another locking method of the harness, as the mutex is not
    // recursive.
    std::lock_guard l(mu_);
    return f();
  }
  std::vector<Call> calls() {
    return locked([&] { return calls_; });
  }
  std::vector<std::string> stops() {
    return locked([&] { return stops_; });
  }
  size_t callCount() {
    return locked([&] { return calls_.size(); });
  }

  // A run handed to S3 with origin "o".
  uint64_t handedOff() {
    // Starts at S0 and hands over at once, so the loop begins waiting without a round of its own.
    // The handover already writes the exit "escalate:S3", which is why later checks expect two
    // exits for a finished run.
    LadderOrigin origin;
    origin.NodeID = "o";
    const uint64_t id = ladder_->Begin(LadderTrigger::kServiceExhausted, LadderLevel::kS0, origin).id;
    ladder_->HandoffS3(id, epoch.load(), origin);
    return id;
  }

  // These flags are atomic because tests change them while the ladder's thread reads them through
  // the hooks.
  std::atomic<uint64_t> epoch{1};
  std::atomic<bool> disconnected{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> unguarded{false};
  std::atomic<bool> blockConnect{false};
  // The plain members from here to timing have no lock of their own: set them before the run
  // starts, as the tests do.
  base::Error connectError;
  base::Error sessionError;
  std::string connectsTo;
  std::optional<LadderTiming> timing;
  // The lock runs on the system's clock, so waiting for it takes real time and the driver does not
  // shorten it. Its state is fixed at 1 and not draining, which is the number the tests pass to
  // Lock.
  RunLock lock{RunLockOptions{&base::SystemClock(), [](const std::function<void(uint64_t, bool&)>& fn) {
                                bool draining = false;
                                fn(1, draining);
                              }}};

  // Guards the recorded events, calls, stops and pools.
  std::mutex mu_;

 private:
  CountingClock clock_;
  base::SteadyTime start_;
  std::shared_ptr<ServerSnapshot> snapshot_;
  std::vector<json::Value> events_;
  std::vector<Call> calls_;
  std::vector<std::string> stops_;

 public:
  std::vector<std::string> pools_;

 private:
  std::unique_ptr<RecoveryLadder> ladder_;
  std::atomic<bool> driving_{false};
  std::thread driver_;
};

TEST(LadderRetryLoop, RoundsFollowTheScheduleThatCounts) {
  Harness h;
  (void)h.handedOff();
  h.startDriver();
  // The sixth announcement comes after five complete rounds, which is the number checked further
  // down.
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() >= 6; }, 60s));
  h.stopDriver();
  const auto delays = h.scheduledDelays();
  EXPECT_EQ(std::vector<int64_t>(delays.begin(), delays.begin() + 6),
            (std::vector<int64_t>{30000, 60000, 120000, 300000, 300000, 300000}));
  const auto calls = h.calls();
  ASSERT_GE(calls.size(), 5u);
  // Each round tries the origin alone (marked as an automatic switch), then
  // the section's fallback at S2; S1 belongs to the first round of a
  // watchdog restart only.
  const base::Duration want[] = {30s, 90s, 210s, 510s, 810s};
  // The expected starts are the running sum of the delays: 30, then 30 + 60 = 90, 90 + 120 = 210,
  // 210 + 300 = 510 and 510 + 300 = 810 seconds. Rounds themselves take no fake time.
  size_t round = 0;
  for (size_t i = 0; i < calls.size() && round < 5; ++i) {
    // A call for the origin alone marks the start of a round; the fallback calls in between are
    // skipped here and checked through i + 1.
    if (calls[i].nodes != std::vector<std::string>{"o"}) continue;
    EXPECT_EQ(calls[i].at, want[round]) << "round " << round;
    EXPECT_TRUE(calls[i].autoSwitch);
    ASSERT_LT(i + 1, calls.size());
    // The same two servers come up in each round, so the tried nodes of one round do not count
    // against the next.
    EXPECT_EQ(calls[i + 1].nodes, (std::vector<std::string>{"a1", "a2"})) << "S2 section fallback";
    ++round;
  }
  EXPECT_EQ(round, 5u);
  auto snap = h.ladder().Snapshot();
  EXPECT_EQ(snap.run.Level, LadderLevel::kS3);
  auto status = h.ladder().StatusOutput(h.clock().Steady());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Level, LadderLevel::kS3);
  // The loop is stopped somewhere inside a wait of 300 seconds, so the remaining time is known
  // only as a range.
  EXPECT_GT(status->NextRetrySeconds, 0);
  EXPECT_LE(status->NextRetrySeconds, 300);
}

TEST(LadderRetryLoop, ABusyLockRunsNoRoundAndDoesNotCountIt) {
  Harness h;
  // Taken before the run starts, so the loop cannot win the lock first.
  auto held = h.lock.TryLock();
  ASSERT_TRUE(held);
  (void)h.handedOff();
  h.startDriver();
  // Past the first wait, the loop retries the lock every second.
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 1; }));
  // Let the loop spin on the busy lock for a while of fake time.
  const auto until = h.clock().Steady() + 45s;
  while (h.clock().Steady() < until) std::this_thread::sleep_for(1ms);
  // The 45 seconds cover the loop's 30-second wait and leave some fifteen more, during which it
  // keeps finding the lock taken.
  EXPECT_EQ(h.callCount(), 0u) << "no round while the lock is held";
  // Retrying the lock is not a scheduled wait: it announces nothing and leaves the round number at
  // 0.
  EXPECT_EQ(h.scheduledDelays(), (std::vector<int64_t>{30000}));
  EXPECT_EQ(h.ladder().Snapshot().run.Round, 0);
  held->Release();
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() >= 3; }, 60s));
  h.stopDriver();
  const auto delays = h.scheduledDelays();
  // The first 30000 is the wait before the busy lock. The second follows the round that ran once
  // the lock was free; since that round did not count, the schedule is still at its first step,
  // and only the next one reaches 60000.
  EXPECT_EQ(std::vector<int64_t>(delays.begin(), delays.begin() + 3),
            (std::vector<int64_t>{30000, 30000, 60000}))
      << "the round after the busy lock ran at once and did not count";
}

TEST(LadderRetryLoop, AWakeRunsTheRoundAtOnceAndItCounts) {
  Harness h;
  EXPECT_TRUE(HasAppErrorKind(h.ladder().RetryNow(), "service_unavailable")) << "no run";
  (void)h.handedOff();
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 1; }));
  // The announcement alone does not prove that the loop is asleep yet. Waiting for the sleeper
  // makes the request interrupt a real wait.
  ASSERT_TRUE(h.clock().AwaitSleepers(1));
  // RetryNow returns an error, so false means the request was accepted.
  EXPECT_FALSE(h.ladder().RetryNow());
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 2; }));
  // The woken round moves the schedule on to 60 seconds, unlike the round after a busy lock.
  EXPECT_EQ(h.scheduledDelays(), (std::vector<int64_t>{30000, 60000}));
  EXPECT_EQ(h.countEvent("ladder_retry_now"), 1u);
  const auto calls = h.calls();
  ASSERT_FALSE(calls.empty());
  // No driver runs in this test, so the clock stands still; a loop that had waited out its 30
  // seconds would never have got here.
  EXPECT_EQ(calls.front().at, 0s) << "no fake time passed before the round";
}

TEST(LadderRetryLoop, TheRetryRequestNeedsLevelS3) {
  Harness h;
  LadderOrigin origin;
  origin.NodeID = "o";
  (void)h.ladder().Begin(LadderTrigger::kInSessionStall, LadderLevel::kS0, origin);
  // The run exists but is still at S0 with no loop waiting, so there is no retry to bring forward.
  const base::Error err = h.ladder().RetryNow();
  ASSERT_TRUE(err);
  const AppError* e = AsAppError(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, "service_unavailable");
  EXPECT_EQ(e->Message, "no recovery retry pending");
  EXPECT_FALSE(h.ladder().StatusOutput(h.clock().Steady())->NextRetrySeconds) << "left out below S3";
}

TEST(LadderWatchdog, AnIntentUnguardedTenSecondsRestartsWithAnImmediateRoundIncludingS1) {
  Harness h;
  // An intent without a run is what the watchdog looks for; setting it directly avoids a connect.
  h.ladder().state().SetIntent("o", "");
  h.unguarded = true;
  const auto t = h.clock().Steady();
  // The ticks are called by hand with chosen times. The first one only starts the count, the one
  // nine seconds later is too early, and the one at ten restarts the intent.
  h.ladder().WatchdogTick(t);
  h.ladder().WatchdogTick(t + 9s);
  EXPECT_FALSE(h.ladder().RunActive());
  h.ladder().WatchdogTick(t + 10s);
  ASSERT_TRUE(h.ladder().RunActive());
  EXPECT_EQ(h.ladder().Snapshot().run.Trigger, LadderTrigger::kWatchdog);
  // The first round has to finish without a driver, which shows that it does not wait on the
  // clock.
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 1; }));
  EXPECT_EQ(h.countEvent("ladder_watchdog_restart"), 1u);
  auto calls = h.calls();
  // One call for each level of the round: the origin at S0, the region at S1 and the section at
  // S2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].nodes, (std::vector<std::string>{"o"}));
  EXPECT_EQ(calls[1].nodes, (std::vector<std::string>{"a1", "a2"})) << "S1: same region, two";
  // Within a round the levels share the tried nodes: o, a1 and a2 are used up, so S2 is left with
  // a3 and n1.
  EXPECT_EQ(calls[2].nodes, (std::vector<std::string>{"a3", "n1"})) << "S2: the rest of the section";
  EXPECT_EQ(calls[0].at, 0s);
  EXPECT_EQ(h.scheduledDelays(), (std::vector<int64_t>{30000})) << "the immediate round did not count";
  // The next round follows the schedule and skips S1.
  h.startDriver();
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 2; }, 60s));
  h.stopDriver();
  calls = h.calls();
  // Three calls from the first round and two from the second. A second round that included S1
  // would have made a sixth.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3].nodes, (std::vector<std::string>{"o"}));
  EXPECT_EQ(calls[3].at, 30s);
  // These are the servers S1 tried in the first round; they are available again because the round
  // starts with nothing but its origin tried.
  EXPECT_EQ(calls[4].nodes, (std::vector<std::string>{"a1", "a2"})) << "S2 only";
  EXPECT_EQ(h.scheduledDelays(), (std::vector<int64_t>{30000, 60000}))
      << "the schedule starts from 30 s: the immediate round did not count";
}

TEST(LadderWatchdog, ARestartedRoundThatConnectsEndsTheRunOnce) {
  Harness h;
  // The second of the two region candidates, so the origin has to fail first and S1 then succeeds.
  h.connectsTo = "a2";
  h.ladder().state().SetIntent("o", "");
  h.unguarded = true;
  const auto t = h.clock().Steady();
  h.ladder().WatchdogTick(t);
  h.ladder().WatchdogTick(t + 10s);
  ASSERT_TRUE(h.waitFor([&] { return !h.exits().empty() && h.exits().back() == "connected"; }));
  EXPECT_FALSE(h.ladder().RunActive());
  // The first exit closes S0 after the origin failed, the second closes the run at S1. No exit for
  // S2 or S3 may follow.
  EXPECT_EQ(h.exits(),
            (std::vector<std::string>{"escalate:S1", "connected"}));
}

TEST(LadderSupersede, AUserConnectSupersedesASleepingLoop) {
  Harness h;
  (void)h.handedOff();
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 1; }));
  ASSERT_TRUE(h.clock().AwaitSleepers(1));
  // True means that a run was ended by this call; the second call finds none and writes no further
  // exit.
  EXPECT_TRUE(h.ladder().Supersede());
  EXPECT_FALSE(h.ladder().Supersede()) << "one exit per run";
  // The loop's wait ends with its context: nobody sleeps on the clock.
  EXPECT_TRUE(::tavro::test::Eventually([&] { return h.clock().Sleepers() == 0; }, 2s, 1ms));
  // A sleeping loop does not hold the connect lock, so the person's connect gets it straight away.
  auto got = h.lock.Lock(base::Background(), 1, true, true);
  EXPECT_TRUE(got);
  // The first entry comes from the handover in handedOff, the second from Supersede.
  EXPECT_EQ(h.exits(), (std::vector<std::string>{"escalate:S3", "superseded"}));
}

TEST(LadderSupersede, AUserConnectSupersedesARunningRoundAndGetsTheLockWithinFiveSeconds) {
  Harness h;
  // The connect hook now returns only when its context ends, so the round cannot finish by itself
  // and release the lock.
  h.blockConnect = true;
  (void)h.handedOff();
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 1; }));
  ASSERT_TRUE(h.clock().AwaitSleepers(1));
  EXPECT_FALSE(h.ladder().RetryNow());
  ASSERT_TRUE(h.waitFor([&] { return h.callCount() == 1; })) << "the round is connecting";
  // A round keeps the lock for as long as it is connecting; that is what the person's connect has
  // to get past.
  EXPECT_TRUE(h.lock.Held());
  const bool superseded = h.ladder().Supersede();
  EXPECT_TRUE(superseded);
  const auto began = std::chrono::steady_clock::now();
  // Whether a run was superseded is passed on to the lock. It becomes free only when the cancelled
  // connect returns, so this call really waits, in real time.
  auto got = h.lock.Lock(base::Background(), 1, true, superseded);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  // Going on to the section's fallback after the cancellation would have made a second call.
  EXPECT_EQ(h.callCount(), 1u) << "the cancelled round tried nothing else";
}

TEST(LadderSupersede, ADisconnectWhileWaitingEndsTheRunAsSuperseded) {
  Harness h;
  (void)h.handedOff();
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 1; }));
  // Setting the flag wakes nobody. The loop looks at it when its wait is over, which is why the
  // driver has to move the clock.
  h.disconnected = true;
  h.startDriver();
  ASSERT_TRUE(h.waitFor([&] { return h.exits().size() == 2; }));
  h.stopDriver();
  EXPECT_EQ(h.exits().back(), "superseded");
  // The disconnect is noticed before the round begins, so no node is contacted.
  EXPECT_EQ(h.callCount(), 0u);
}

TEST(LadderIntent, AnIntentEndingErrorStopsTheTunnelByPolicy) {
  auto appError = [](const char* kind) {
    AppError e;
    e.Kind = kind;
    e.Message = "m";
    return e.AsError();
  };
  // Put into the error as its payload, so the 401 is recognised by its status and not by the
  // error's text.
  apirecords::APIError unauthorized;
  unauthorized.StatusCode = 401;
  struct Case {
    const char* name;
    // The two errors feed different hooks: an empty session error lets the round reach the
    // connect, while a set one stops it before that.
    base::Error connect;
    base::Error session;
    // The exit's reason and the tunnel's stop reason are separate vocabularies: traffic_exceeded
    // becomes quota_exceeded, and access_denied has no stop reason of its own and becomes other.
    const char* exit;
    const char* stop;
  } cases[] = {
      {"a used-up allowance", appError("traffic_exceeded"), {}, "intent_ended:traffic_exceeded", "quota_exceeded"},
      {"a 401 of the session", {}, base::MakeError("401", {}, unauthorized), "intent_ended:unauthorized",
       "session_expired"},
      {"a refused account", appError("access_denied"), {}, "intent_ended:access_denied", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.connectError = c.connect;
    h.sessionError = c.session;
    (void)h.handedOff();
    ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 1; }));
    // The round is started by a request, so no driver is needed to pass the 30 seconds.
    EXPECT_FALSE(h.ladder().RetryNow());
    // The policy stop follows the run's exit.
    ASSERT_TRUE(h.waitFor([&] { return h.exits().size() == 2 && !h.stops().empty(); }));
    EXPECT_EQ(h.exits().back(), c.exit);
    EXPECT_EQ(h.stops(), (std::vector<std::string>{c.stop}));
    EXPECT_FALSE(h.ladder().RunActive());
    // The intent has to go along with the run; left in place, it would make the watchdog start the
    // ladder again after its ten seconds.
    EXPECT_FALSE(h.ladder().state().IntentSnapshot());
  }
}

TEST(LadderTrace, AFailedOriginProbeBeginsAnS1RunAndLaterCandidatesAreItsAttempts) {
  Harness h;
  auto trace = std::make_shared<LadderTrace>();
  // The trace of a person's first connect. It has no run yet, so its id is 0 until a probe failure
  // gives it one.
  trace->initial = true;
  trace->origin.NodeID = "o";
  // Names where a candidate came from; a1 is listed as one of the origin's alternates.
  trace->sources = {{"a1", "alternates"}};
  h.ladder().TracePick(trace, "o", 0);
  h.ladder().TraceResult(trace, "o", 0, base::Error::New("access refused"));
  EXPECT_EQ(trace->id, 0u) << "only a probe failure begins a run";
  // The run starts at S1, not S0, because the origin has just been tried and failed. Its id is
  // written back into the trace, which ties the following candidates to it.
  h.ladder().TraceResult(trace, "o", 0, ErrTunnelProbeFailed);
  ASSERT_EQ(trace->id, 1u);
  EXPECT_EQ(h.ladder().Snapshot().run.Level, LadderLevel::kS1);
  EXPECT_EQ(h.ladder().Snapshot().run.Trigger, LadderTrigger::kInitialConnect);
  h.ladder().TracePick(trace, "a1", 1);
  h.ladder().TraceResult(trace, "a1", 1, ErrTunnelProbeFailed);
  h.ladder().TracePick(trace, "a2", 2);
  // An empty error reports success: a2 is the node that connected.
  h.ladder().TraceResult(trace, "a2", 2, base::Error());
  EXPECT_EQ(h.ladder().state().TriedSet(1), (std::set<std::string>{"o", "a1", "a2"}));
  const auto picks = h.countEvent("candidate_pick");
  // Three picks were reported, but the origin's came before there was a run, so only those of a1
  // and a2 are journaled.
  EXPECT_EQ(picks, 2u);
  // The call does more than answer: it also ends the run, which is why asking again gives an empty
  // string. The method is same_region because a2 connected while the run was at S1.
  EXPECT_EQ(h.ladder().ConnectedMethod(), "same_region");
  EXPECT_EQ(h.ladder().ConnectedMethod(), "") << "no run left";
}

TEST(LadderAutoFailure, AFailedAutomaticSelectionRetriesItsPoolOnTheSchedule) {
  Harness h;
  // There is no origin node here, only the pool. The run goes to the retry loop directly and does
  // not climb S1 or S2.
  h.ladder().AutoFailure("independent", 1);
  const auto snap = h.ladder().Snapshot();
  ASSERT_TRUE(snap.present);
  EXPECT_EQ(snap.run.Trigger, LadderTrigger::kInitialConnect);
  EXPECT_EQ(snap.run.Level, LadderLevel::kS3);
  ASSERT_TRUE(h.waitFor([&] { return h.scheduledDelays().size() == 1; }));
  EXPECT_EQ(h.scheduledDelays(), (std::vector<int64_t>{30000}));
  ASSERT_TRUE(h.clock().AwaitSleepers(1));
  EXPECT_FALSE(h.ladder().RetryNow());
  // The run's exit is written as it ends.
  ASSERT_TRUE(h.waitFor([&] { return !h.ladder().RunActive() && h.exits().size() == 2; }));
  // The retry goes through the automatic selection with the pool it failed for, marked as a
  // switch.
  EXPECT_EQ(h.locked([&] { return h.pools_; }), (std::vector<std::string>{"independent/switch"}));
  EXPECT_EQ(h.callCount(), 0u) << "no node of its own to try";
  EXPECT_EQ(h.exits(), (std::vector<std::string>{"escalate:S3", "connected"}));
}

TEST(LadderManualStallSwitch, AChangedOriginFirstThenTheRegionThenTheSection) {
  struct Case {
    const char* name;
    // Whether the origin's configuration differs from the one the stalled connection used; only
    // then is a second attempt at the same node worthwhile.
    bool changed;
    std::string connectsTo;
    // The candidate lists expected from the connect hook, one inner list per call.
    std::vector<std::vector<std::string>> attempts;
  } cases[] = {
      {"a changed origin is tried again first", true, "o", {{"o"}}},
      {"an unchanged origin goes to the region", false, "a2", {{"a1", "a2"}}},
      {"then the section's fallback", false, "n1", {{"a1", "a2"}, {"a3", "n1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.connectsTo = c.connectsTo;
    LadderOrigin origin;
    origin.NodeID = "o";
    // The run must exist beforehand, since the switch works on the id it is given.
    const uint64_t id = h.ladder().Begin(LadderTrigger::kInSessionStall, LadderLevel::kS0, origin).id;
    // The list is handed to the switch directly, so this copy has to match the harness's own
    // servers for the expected names to hold.
    ServerSnapshot snap;
    snap.response.Servers = {server("o"), server("a1"), server("a2"), server("a3"), server("n1", "NL")};
    access::Section s;
    s.Servers = snap.response.Servers;
    snap.sections = {s};
    // This call runs on the test's thread and returns the connection itself, so neither the clock
    // nor a wait is involved.
    auto r = h.ladder().ManualStallSwitch(base::Background(), id, snap, c.changed, server("o"), ActiveConnection{});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->NodeID, c.connectsTo);
    std::vector<std::vector<std::string>> attempts;
    for (const auto& call : h.calls()) {
      attempts.push_back(call.nodes);
      EXPECT_TRUE(call.autoSwitch);
    }
    // In the third case a1 and a2 fail at S1, so S2 offers the remaining a3 and n1, and n1
    // connects. In the second the origin does not appear at all.
    EXPECT_EQ(attempts, c.attempts);
    // The event is written once in each case, including the two where nothing changed.
    EXPECT_EQ(h.countEvent("fresh_config_changed"), 1u);
  }
}

}  // namespace
}  // namespace tavro::desktop
