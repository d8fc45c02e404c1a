/*
 * Checks how the neutral internet probe is run, cached, confirmed and reported as evidence. A
 * scripted probe counts its runs and a fake clock sets the age of results, so each time limit is
 * tested by advancing the clock and seeing whether the probe runs again. Tests that need a probe
 * or a wait in progress start it on a second thread and make sure it has got there before they
 * act.
 */
#include "netintel/neutral_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support/eventually.h"

namespace tavro::netintel {
namespace {

using namespace std::chrono_literals;

// A probe whose answers the test scripts; counts its runs.
struct ScriptedProbe {
  // Atomic because some tests run the probe on another thread while the main thread reads the
  // count.
  std::atomic<int> runs{0};
  std::atomic<bool> answer{true};
  NeutralProbeFunc fn() {
    return [this](const base::Context&) {
      ++runs;
      return answer.load();
    };
  }
};

TEST(NeutralProbeTest, ResultIsReusedForThirtySeconds) {
  base::FakeClock clock;
  ScriptedProbe p;
  NeutralProber n(clock, p.fn());
  EXPECT_TRUE(n.NeutralInternet(base::Background()));
  clock.Advance(10s);
  // From here a new run would return false, so the true below can only come from the stored
  // result.
  p.answer = false;
  EXPECT_TRUE(n.NeutralInternet(base::Background()));  // shared with the first
  EXPECT_EQ(p.runs, 1);
  EXPECT_TRUE(n.RecentNeutralValidation());
  // The result is now exactly 30 s old, which already counts as expired, so the next call probes
  // again.
  clock.Advance(20s);
  EXPECT_FALSE(n.RecentNeutralValidation());
  EXPECT_FALSE(n.NeutralInternet(base::Background()));
  EXPECT_EQ(p.runs, 2);
}

TEST(NeutralProbeTest, RecentSuccessCoversAPIAndNeutralSuccessForSixtySeconds) {
  base::FakeClock clock;
  ScriptedProbe p;
  NeutralProber n(clock, p.fn());
  EXPECT_FALSE(n.RecentSuccess());
  n.RecordAPISuccess();
  clock.Advance(59s);
  EXPECT_TRUE(n.RecentSuccess());
  clock.Advance(1s);
  EXPECT_FALSE(n.RecentSuccess());
  n.NeutralInternet(base::Background());
  // 45 s is past the 30 s for which a probe result is reused, yet within the 60 s for which a
  // success counts as recent.
  clock.Advance(45s);
  EXPECT_TRUE(n.RecentSuccess());
  n.Invalidate();
  EXPECT_FALSE(n.RecentSuccess());
}

TEST(NeutralProbeTest, ConfirmationWaitsForTheGapThenProbesAndIsCached) {
  base::FakeClock clock;
  ScriptedProbe p;
  p.answer = false;
  NeutralProber n(clock, p.fn());
  EXPECT_FALSE(n.NeutralInternet(base::Background()));
  clock.Advance(1s);
  std::atomic<bool> confirmed{false};
  std::thread t([&] { confirmed = n.ConfirmNeutralFailure(base::Background()); });
  // Waits until the thread sleeps on the fake clock, so that the run count below is read during
  // the wait.
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(p.runs, 1);  // still waiting for 3 s after the first probe
  // The first probe ran at 0 s and the clock stands at 1 s, so 2 s more complete the 3 s gap.
  clock.Advance(2s);
  t.join();
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(p.runs, 2);
  EXPECT_TRUE(n.ConfirmNeutralFailure(base::Background()));  // already confirmed
  EXPECT_EQ(p.runs, 2);
}

TEST(NeutralProbeTest, ConfirmationAnswersFromAFreshResult) {
  base::FakeClock clock;
  ScriptedProbe p;
  NeutralProber n(clock, p.fn());
  n.NeutralInternet(base::Background());
  EXPECT_FALSE(n.ConfirmNeutralFailure(base::Background()));  // the internet worked
  EXPECT_EQ(p.runs, 1);
  p.answer = false;
  clock.Advance(31s);
  // Nothing advances the clock during this call, so a wait for the gap would hang the test.
  EXPECT_TRUE(n.ConfirmNeutralFailure(base::Background()));  // stale: no wait, one probe
  EXPECT_EQ(p.runs, 2);
}

TEST(NeutralProbeTest, ConfirmationGivesUpWhenTheContextEndsDuringTheWait) {
  base::FakeClock clock;
  ScriptedProbe p;
  p.answer = false;
  NeutralProber n(clock, p.fn());
  n.NeutralInternet(base::Background());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Starts as true so that the false checked at the end must come from the call.
  std::atomic<bool> confirmed{true};
  std::thread t([&, ctx = ctx] { confirmed = n.ConfirmNeutralFailure(ctx); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // The clock is not moved, which leaves the cancelled context as the one thing that can end the
  // wait.
  cancel();
  t.join();
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(p.runs, 1);
}

TEST(NeutralProbeTest, OutcomesGiveTheirEvidence) {
  struct Case {
    const char* name;
    NeutralProbeFunc probe;
    const char* want;
  };
  const Case cases[] = {
      {"ok", [](const base::Context&) { return true; }, "ok"},
      {"refused", [](const base::Context&) { return false; }, "failed"},
      {"hang",
       [](const base::Context& ctx) {
         // Like the refused case this returns false, but only once the time limit has ended the
         // context, and that makes the evidence "timeout" instead of "failed".
         ctx.Wait();
         return false;
       },
       "timeout"},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    NeutralProber n(clock, c.probe);
    // This limit runs in real time: the fake clock is not advanced here, and the hanging probe
    // still ends.
    n.SetProbeTimeout(20ms);
    n.NeutralInternet(base::Background());
    NetworkEvidence e = n.LastNetworkEvidence();
    EXPECT_EQ(e.NeutralProbe, c.want) << c.name;
    // After a neutral probe alone the API field is empty, whereas "skipped" is reported when there
    // is no current evidence at all.
    EXPECT_EQ(e.APIProbe, "") << c.name;
    EXPECT_EQ(e.At, base::Time::FromSys(clock.Now())) << c.name;
  }
}

TEST(NeutralProbeTest, EvidenceOfAnOwnDomainCheckAndItsStaleness) {
  base::FakeClock clock;
  NeutralProber n(clock, nullptr);
  EXPECT_EQ(n.LastNetworkEvidence(), (NetworkEvidence{"skipped", "skipped", {}}));
  n.SetEvidenceAPI(true);
  EXPECT_EQ(n.LastNetworkEvidence(), (NetworkEvidence{"skipped", "ok", base::Time::FromSys(clock.Now())}));
  // Evidence is still reported at exactly 60 s and dropped at 61 s, unlike RecentSuccess, which
  // ends at 60 s.
  clock.Advance(60s);
  EXPECT_EQ(n.LastNetworkEvidence().APIProbe, "ok");
  clock.Advance(1s);
  EXPECT_EQ(n.LastNetworkEvidence(), (NetworkEvidence{"skipped", "skipped", {}}));
}

TEST(NeutralProbeTest, ExpireNegativeProbeForgetsOnlyOldFailures) {
  base::FakeClock clock;
  ScriptedProbe p;
  p.answer = false;
  NeutralProber n(clock, p.fn());
  n.NeutralInternet(base::Background());
  clock.Advance(4s);
  // The failure is 4 s old and stays cached. One second later its age equals the 5 s limit and it
  // is forgotten, so the probe runs again well before the usual 30 s.
  n.ExpireNegativeProbe(5s);
  n.NeutralInternet(base::Background());
  EXPECT_EQ(p.runs, 1);
  clock.Advance(1s);
  n.ExpireNegativeProbe(5s);
  n.NeutralInternet(base::Background());
  EXPECT_EQ(p.runs, 2);
}

// A probe in flight does not hold back the recording of an API success nor the
// reading of the evidence; a second probe waits for the first and reuses it.
TEST(NeutralProbeTest, ProbeInFlightBlocksOnlyOtherProbes) {
  base::FakeClock clock;
  std::atomic<int> runs{0};
  // The context serves as a gate: the probe blocks in Wait() until open() cancels it.
  auto [gate, open] = base::WithCancel(base::Background());
  NeutralProber n(clock, [&runs, gate = gate](const base::Context&) {
    ++runs;
    gate.Wait();
    return true;
  });
  std::thread first([&] { n.NeutralInternet(base::Background()); });
  EXPECT_TRUE(::tavro::test::Eventually([&] { return runs.load() > 0; }));
  n.RecordAPISuccess();
  EXPECT_TRUE(n.RecentSuccess());
  EXPECT_EQ(n.LastNetworkEvidence().NeutralProbe, "skipped");
  std::thread second([&] { EXPECT_TRUE(n.NeutralInternet(base::Background())); });
  open();
  first.join();
  second.join();
  // The count is 1 whether the second call arrives before or after the gate opens: it either waits
  // for the running probe or finds its result.
  EXPECT_EQ(runs, 1);
}

TEST(NeutralProbeTest, InvalidationDuringAProbeLeavesNothingCached) {
  base::FakeClock clock;
  auto [gate, open] = base::WithCancel(base::Background());
  std::atomic<bool> started{false};
  NeutralProber n(clock, [&started, gate = gate](const base::Context&) {
    started = true;
    gate.Wait();
    return true;
  });
  // The caller still gets the true answer of its own probe; the invalidation affects just what is
  // stored.
  std::thread t([&] { EXPECT_TRUE(n.NeutralInternet(base::Background())); });
  EXPECT_TRUE(::tavro::test::Eventually([&] { return started.load(); }));
  // Must come after the probe has started and before the gate opens, or it would not fall within
  // the probe.
  n.Invalidate();
  open();
  t.join();
  EXPECT_FALSE(n.RecentNeutralValidation());
  EXPECT_EQ(n.LastNetworkEvidence().NeutralProbe, "skipped");
}

}  // namespace
}  // namespace tavro::netintel
