// The health memories of the connect road: failed nodes, the stall detector,
// the probe journal, and the verdict helpers of a probe result.
#include <gtest/gtest.h>

#include <thread>

#include "reachability/failure_memory.h"
#include "reachability/probe_journal.h"
#include "reachability/stall_detector.h"

namespace tavro::reachability {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Age is taken from the monotonic clock, so a wall clock jump neither ages nor refreshes an entry.
// The limit belongs to the recent side: exactly ten minutes still counts, one nanosecond more does
// not.
TEST(FailureMemory, AgesOnTheMonotonicClock) {
  struct Case {
    const char* name;
    base::Duration after;
    bool wall_jump;
    bool recent;
  };
  const Case cases[] = {
      {"fresh", seconds(0), false, true},
      {"at ten minutes exactly", minutes(10), false, true},
      {"one nanosecond later", minutes(10) + nanoseconds(1), false, false},
      {"wall clock set back an hour", minutes(11), true, false},
      {"wall clock set forward", seconds(1), true, true},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    FailureMemory mem({.clock = &clock});
    mem.Record("node-a");
    // The length of the step picks the direction of the jump: the case of one second goes two
    // hours forward, the case of eleven minutes one hour back. Two hours would expire the entry
    // and one hour back would keep it, if the wall clock were used.
    if (c.wall_jump) clock.JumpWall(c.after == seconds(1) ? std::chrono::hours(2) : -std::chrono::hours(1));
    clock.Advance(c.after);
    EXPECT_EQ(mem.IsRecent("node-a"), c.recent) << c.name;
    // The second query runs at the same clock reading and must give the same answer as the one
    // that found the entry expired.
    if (!c.recent) {
      // The expired entry is gone: going back in time cannot revive it.
      EXPECT_FALSE(mem.IsRecent("node-a")) << c.name;
    }
  }
}

TEST(FailureMemory, RecordReplacesAndClearForgets) {
  base::FakeClock clock;
  FailureMemory mem({.clock = &clock});
  // An empty node name is never remembered, so a failure without a node cannot mark anything.
  mem.Record("");
  EXPECT_FALSE(mem.IsRecent(""));
  EXPECT_FALSE(mem.IsRecent("unknown"));
  mem.Record("n");
  clock.Advance(minutes(9));
  mem.Record("n");  // a later failure restarts the age
  clock.Advance(minutes(9));
  // Eighteen minutes have passed since the first failure but nine since the second, which is
  // inside the ten.
  EXPECT_TRUE(mem.IsRecent("n"));
  mem.Record("m");
  mem.Clear();
  EXPECT_FALSE(mem.IsRecent("n"));
  EXPECT_FALSE(mem.IsRecent("m"));

  // A ttl given in the options replaces the ten minutes: after 31 s an entry of 30 s is no longer
  // recent.
  FailureMemory shortTTL({.ttl = seconds(30), .clock = &clock});
  shortTTL.Record("n");
  clock.Advance(seconds(31));
  EXPECT_FALSE(shortTTL.IsRecent("n"));
}

// Samples one second apart: each step gives the change of the counters and
// the answer expected.
TEST(StallDetector, ReportsEachRunOnce) {
  struct Step {
    int64_t dsent;
    int64_t drecv;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Element 0 is a filler in all these lists. The loop below starts at 1, because the first
  // Observe call only sets the baseline, so index i is the sample at t = i seconds.
  std::vector<Step> upOnly(20, Step{100, 0, false});
  upOnly[16].want = true;  // the run starts at sample 1 (t=1 s), so t=16 s is 15 s in
  // The second run starts at 6 s and would be due at 21 s, but the samples stop at 19 s.
  std::vector<Step> broken(20, Step{100, 0, false});
  broken[5] = {0, 0, false};  // no uplink: the run ends; a new one starts at sample 6
  std::vector<Step> brokenLong(24, Step{100, 0, false});
  brokenLong[5] = {0, 0, false};
  brokenLong[21].want = true;  // run from t=6 s, reported at t=21 s
  // The downlink at 10 s ends the run, and the next one, from 11 s, would be due at 26 s, after
  // the last sample at 23 s.
  std::vector<Step> downlink(24, Step{100, 0, false});
  downlink[10] = {100, 5, false};
  // Samples 17 and on expect false although the run continues: a run is reported at one sample,
  // and only a new run can report again.
  std::vector<Step> twoRuns(40, Step{100, 0, false});
  twoRuns[16].want = true;
  twoRuns[18] = {100, 1, false};  // downlink ends the reported run
  twoRuns[34].want = true;        // next run from t=19 s
  std::vector<Step> recvBack(20, Step{100, 0, false});
  recvBack[8] = {100, -50, false};  // received went back while sent grew: the run goes on
  recvBack[16].want = true;
  std::vector<Step> sentBack(20, Step{100, 0, false});
  // The next run starts at 9 s and would be due at 24 s, past the end of the list.
  sentBack[8] = {-1000, 0, false};  // a counter restart ends the run

  const Case cases[] = {
      {"uplink without downlink", upOnly},   {"equal sent ends the run", brokenLong},
      {"short runs never report", broken},   {"downlink ends the run", downlink},
      {"a later run reports again", twoRuns}, {"received going back", recvBack},
      {"sent going back", sentBack},
  };
  for (const auto& c : cases) {
    StallDetector d;
    base::SteadyTime t{};
    // Starting at 1000 leaves room for the negative steps: received falls to 950, and sent goes
    // from 1700 to 700, so neither unsigned counter wraps.
    uint64_t sent = 1000, recv = 1000;
    EXPECT_FALSE(d.Observe(t, sent, recv)) << c.name << " baseline";
    for (size_t i = 1; i < c.steps.size(); ++i) {
      t += seconds(1);
      // The sum is made in signed numbers so that a negative step lowers the counter.
      sent = static_cast<uint64_t>(static_cast<int64_t>(sent) + c.steps[i].dsent);
      recv = static_cast<uint64_t>(static_cast<int64_t>(recv) + c.steps[i].drecv);
      EXPECT_EQ(d.Observe(t, sent, recv), c.steps[i].want) << c.name << " sample " << i;
    }
  }
}

TEST(StallDetector, ResetStartsFromABaseline) {
  StallDetector d({.window = seconds(2)});
  base::SteadyTime t{};
  EXPECT_FALSE(d.Observe(t, 0, 0));
  EXPECT_FALSE(d.Observe(t + seconds(1), 10, 0));
  // Without the reset, the run that began at 1 s would be 9 s old at the next sample and would be
  // reported, as the window is 2 s.
  d.Reset();
  // Whatever the counters, the first sample after a reset only sets the baseline.
  EXPECT_FALSE(d.Observe(t + seconds(10), 1000, 0));
  EXPECT_FALSE(d.Observe(t + seconds(11), 1010, 0));
  EXPECT_FALSE(d.Observe(t + seconds(12), 1020, 0));
  // The run starts at 11 s, the first growth after the new baseline, so it reaches the window of 2
  // s at 13 s.
  EXPECT_TRUE(d.Observe(t + seconds(13), 1030, 0));
}

TEST(ProbeJournal, KeepsTheNewestTwentyAsCopies) {
  ProbeJournal j;
  EXPECT_TRUE(j.Records().empty());
  for (int i = 1; i <= 21; ++i) {
    ProbeRecord r;
    r.node_id = "n" + std::to_string(i);
    j.Add(r);
  }
  auto recs = j.Records();
  ASSERT_EQ(recs.size(), 20u);
  EXPECT_EQ(recs.front().node_id, "n2");
  EXPECT_EQ(recs.back().node_id, "n21");
  // Clearing the returned list must leave the journal as it was, so callers may change what they
  // get.
  recs.clear();
  EXPECT_EQ(j.Records().size(), 20u);
}

TEST(ProbeJournal, ConcurrentAddsLoseNothingBeyondTheCap) {
  ProbeJournal j;
  {
    // The inner scope ends by destroying the vector, which joins the four writers. The count below
    // is therefore read after all 200 adds, and the reads between the adds exercise Add and
    // Records together.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&j, w] {
        for (int i = 0; i < 50; ++i) {
          ProbeRecord r;
          r.node_id = std::to_string(w);
          j.Add(r);
          (void)j.Records();
        }
      });
    }
  }
  EXPECT_EQ(j.Records().size(), 20u);
}

TEST(ProbeRecord, JSONKeysInOrder) {
  ProbeRecord r;
  r.at = base::Time::FromUnixNanos(1767225600123456789LL);
  r.node_id = "n1";
  r.node_name = "Tokyo 1";
  r.verdict = Verdict::kPass;
  r.result.passed = true;
  r.result.distinct_success = 2;
  r.result.max_round_success = 2;
  r.result.success_count_last = 2;
  r.result.total_duration = std::chrono::milliseconds(1500);
  RoundResult round;
  round.round = 1;
  round.successes = 2;
  round.results.push_back({"https://a/", 1, true, 204, std::chrono::milliseconds(12), ""});
  round.results.push_back({"https://b/", 1, false, 0, std::chrono::milliseconds(6), "Get \"https://b/\": EOF"});
  r.result.rounds.push_back(round);
  // The text is compared as a whole, so key order matters. Durations are written in nanoseconds
  // (12 ms gives 12000000), and a zero status, an empty error and an empty network type leave
  // their keys out.
  EXPECT_EQ(json::Dump(r.ToJson()),
            R"({"at":"2026-01-01T00:00:00.123456789Z","nodeId":"n1","nodeName":"Tokyo 1","result":{"passed":true,)"
            R"("rounds":[{"round":1,"successes":2,"results":[{"target":"https://a/","round":1,"ok":true,"status":204,)"
            R"("duration":12000000},{"target":"https://b/","round":1,"ok":false,"duration":6000000,)"
            R"("error":"Get \"https://b/\": EOF"}]}],"distinctSuccess":2,"maxRoundSuccess":2,)"
            R"("totalDuration":1500000000,"successCountLast":2},"verdict":"pass"})");
  r.network_type = "wifi";
  r.verdict = Verdict::kFail;
  auto v = r.ToJson();
  EXPECT_EQ(v["networkType"], "wifi");
  EXPECT_EQ(v["verdict"], "fail");
}

TEST(ResultHelpers, SuccessCountAndCertificateTimeFailure) {
  const std::string certErr =
      "Get \"https://a/\": tls: failed to verify certificate: x509: certificate has expired or is not yet valid: x";
  // Rounds are numbered from 1 and their success counts stay 0, so the expected counts can come
  // only from distinct_success: 5 gives 3 through the cap.
  auto make = [](bool passed, int distinct, std::vector<std::vector<TargetResult>> rounds) {
    Result r;
    r.passed = passed;
    r.distinct_success = distinct;
    int n = 1;
    for (auto& rs : rounds) r.rounds.push_back(RoundResult{n++, 0, rs});
    return r;
  };
  struct Case {
    const char* name;
    Result r;
    int count;
    std::optional<std::string> cert;
  };
  TargetResult bad{"https://b/", 1, false, 0, {}, "Get \"https://b/\": EOF"};
  TargetResult cert{"https://a/", 2, false, 0, {}, certErr};
  // The added word makes this failure differ from the one before it, so the test sees which of the
  // two was picked.
  TargetResult cert2{"https://c/", 2, false, 0, {}, certErr + " second"};
  TargetResult good{"https://g/", 1, true, 200, {}, ""};
  // A certificate failure is named only if the run did not pass and no target answered. The search
  // goes round by round and skips other errors, such as the EOF in round one.
  const Case cases[] = {
      {"capped at three", make(true, 5, {}), 3, std::nullopt},
      {"first cert failure, rounds then targets", make(false, 0, {{bad}, {cert, cert2}}), 0, certErr},
      {"a passed result", make(true, 0, {{cert}}), 0, std::nullopt},
      {"some target answered", make(false, 1, {{good, cert}}), 1, std::nullopt},
      {"no cert failure", make(false, 0, {{bad}}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.SuccessCount(), c.count) << c.name;
    EXPECT_EQ(c.r.CertificateTimeFailure(), c.cert) << c.name;
  }
}

}  // namespace
}  // namespace tavro::reachability
