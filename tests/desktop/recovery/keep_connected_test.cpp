// The keep-connected record alone: the daemon's replies with scripted
// recovery generations, digested by several callers at once, and the
// stability hint on a fake clock with its day file.
#include "desktop/recovery/keep_connected.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/recovery/stability_hint.h"
#include "test_support/temp_dir.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// What the record asked the rest of the client to do.
struct Calls {
  // Guards the lists and counters, as the record may call back from several polling threads at
  // once.
  std::mutex mu;
  std::vector<std::string> activities;  // "event/trigger/result/variant"
  std::vector<std::string> events;      // stability and analytics events
  int exhausted = 0;
  int teardowns = 0;
  int switches = 0;
  // What switchRecovery answers: whether the switch was claimed.
  bool claim = true;
  // Takes the mutex itself, so it must not be called with mu held. It counts entries equal to v,
  // not those containing it.
  int count(const std::vector<std::string>& list, const std::string& v) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& x : list) n += x == v;
    return n;
  }
};

// One KeepConnected with callbacks that write into calls. An empty hint path and no clock suit the
// tests that do not look at the stability hint.
struct Rig {
  explicit Rig(const std::string& hintPath = "", base::Clock* clock = nullptr) {
    KeepConnectedOptions o;
    // Without a clock the options keep their own default.
    if (clock) o.clock = clock;
    o.hintDayPath = hintPath;
    o.activeConnection = [this]() -> std::optional<ActiveConnection> { return active; };
    // Replies made by reply() carry "attempt-1" and match; a test changes the id to get a foreign
    // reply.
    o.statusMatchesAttempt = [](const ipc::StatusResult& s) { return s.attempt_id == "attempt-1"; };
    o.activity = [this](const std::string& e, const std::string& t, const std::string& r, const std::string& v) {
      std::lock_guard l(calls.mu);
      calls.activities.push_back(e + "/" + t + "/" + r + "/" + v);
    };
    // Keeps the fields of the last connection_recovered besides its name, so a test can check the
    // measured time and the method.
    auto ev = [this](const std::string& e, const std::optional<ActiveConnection>&, const json::Value& f) {
      std::lock_guard l(calls.mu);
      calls.events.push_back(e);
      if (e == "connection_recovered") lastRecovered = f;
    };
    o.recordStability = ev;
    // The "track:" prefix keeps these apart from recordStability, since the same event may go to
    // both.
    o.trackStability = [this](const std::string& e, const std::optional<ActiveConnection>&, const json::Value&) {
      std::lock_guard l(calls.mu);
      calls.events.push_back("track:" + e);
    };
    o.finishExhaustedRecovery = [this](const ipc::StatusResult&) {
      std::lock_guard l(calls.mu);
      ++calls.exhausted;
    };
    o.finishServiceTeardown = [this](const ipc::StatusResult&) {
      std::lock_guard l(calls.mu);
      ++calls.teardowns;
    };
    o.switchRecovery = [this](const ipc::StatusResult&) {
      std::lock_guard l(calls.mu);
      ++calls.switches;
      return calls.claim;
    };
    // active already holds a value from its member initializer, which runs before this constructor
    // body, so the fields can be set directly.
    active->NodeID = "node-1";
    active->ConnectionID = "conn-1";
    // The category turns up as the variant at the end of the activity text.
    active->Category = "free_shared";
    kc = std::make_unique<KeepConnected>(std::move(o));
  }
  Calls calls;
  std::optional<ActiveConnection> active = ActiveConnection{};
  json::Value lastRecovered;
  // Declared last and so destroyed first, while the members its callbacks use still exist.
  std::unique_ptr<KeepConnected> kc;
};

// A reply of the attempt the Rig accepts, always with the trigger "stall". Tests alter the
// returned copy for anything rarer.
ipc::StatusResult reply(ipc::Status status, uint64_t g, bool recovering, const std::string& result = "") {
  ipc::StatusResult s;
  s.status = status;
  s.recovery_generation = g;
  s.recovering = recovering;
  s.recovery_result = result;
  s.recovery_trigger = "stall";
  s.attempt_id = "attempt-1";
  return s;
}

TEST(KeepConnected, OneFinishedGenerationActsOnceHoweverManyCallersDigestIt) {
  Rig rig;
  // Generation 3 must be seen recovering first, or its result would merely advance the record.
  rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnecting, 3, true));
  const ipc::StatusResult done = reply(ipc::Status::kConnected, 3, false, "same_node");
  // The interface's, the tray's and the recovery-status poll digest the
  // same reply at nearly the same time.
  std::vector<std::thread> pollers;
  // The threads spin until go is set, so they start digesting together and not one after another.
  std::atomic<bool> go{false};
  for (int i = 0; i < 3; ++i) {
    pollers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // Three threads digest the reply four times each: twelve calls, one counted recovery.
      for (int k = 0; k < 4; ++k) rig.kc->Observe(false, std::nullopt, done);
    });
  }
  go = true;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(rig.kc->Current().count, 1);
  EXPECT_EQ(rig.calls.count(rig.calls.activities, "keep_connected_recovery_result/stall/same_node/free_shared"), 1);
  EXPECT_EQ(rig.calls.count(rig.calls.events, "connection_recovered"), 1);
  EXPECT_EQ(rig.calls.count(rig.calls.events, "track:connection_recovered"), 1);
  EXPECT_EQ(rig.calls.count(rig.calls.events, "reasserting_cleared"), 1);
  // Without a ladder run and a stall episode: measured from nothing.
  EXPECT_EQ(rig.lastRecovered, (json::Value{{"recovery_ms", 0}, {"method", "same_tunnel"}}));
}

TEST(KeepConnected, AResultOfAGenerationNeverSeenStartingOnlyAdvances) {
  Rig rig;
  rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnected, 5, false, "switched"));
  EXPECT_EQ(rig.kc->Current().count, 0);
  // Generation 5 is marked finished although nothing was counted, so the failure that follows for
  // the same generation is old news and ends nothing.
  EXPECT_EQ(rig.kc->Current().finishedGeneration, 5u);
  EXPECT_TRUE(rig.calls.activities.empty());
  rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kFailed, 5, false, "failed"));
  EXPECT_EQ(rig.calls.exhausted, 0);
}

TEST(KeepConnected, CancelledFailureIsIgnoredUntilANewGenerationRearms) {
  Rig rig;
  rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnecting, 1, true));
  // Cancelling covers the generation under way: its failure is neither acted on nor shown as
  // failed.
  rig.kc->Cancel();
  const ipc::StatusResult failed1 = reply(ipc::Status::kFailed, 1, false, "failed");
  rig.kc->Observe(true, std::nullopt, failed1);
  EXPECT_EQ(rig.calls.exhausted, 0);
  EXPECT_FALSE(rig.kc->Read(failed1, false, true).failed);

  // A higher generation clears the cancelled mark, so the failure of generation 2 counts again.
  rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnecting, 2, true));
  EXPECT_FALSE(rig.kc->Current().cancelled);
  const ipc::StatusResult failed2 = reply(ipc::Status::kFailed, 2, false, "failed");
  rig.kc->Observe(true, std::nullopt, failed2);
  // The same failure digested again must not end the connection a second time.
  rig.kc->Observe(false, std::nullopt, failed2);
  EXPECT_EQ(rig.calls.exhausted, 1);
  EXPECT_TRUE(rig.kc->Read(failed2, false, true).failed);
  // A ladder run shown covers the failure.
  auto withLadder = rig.kc->Read(failed2, true, true);
  EXPECT_TRUE(withLadder.recovering);
  EXPECT_FALSE(withLadder.failed);
}

TEST(KeepConnected, RepliesOfAnotherAttemptAreIgnored) {
  Rig rig;
  ipc::StatusResult s = reply(ipc::Status::kConnecting, 9, true);
  s.attempt_id = "attempt-7";
  rig.kc->Observe(true, std::nullopt, s);
  // While a connection is active, a reply of "attempt-7" leaves the generation at 0.
  EXPECT_EQ(rig.kc->Current().generation, 0u);
  rig.active.reset();  // without a connection the attempt does not matter
  rig.kc->Observe(true, std::nullopt, s);
  EXPECT_EQ(rig.kc->Current().generation, 9u);
}

TEST(KeepConnected, SwitchRequestStartsOneSwitchPerGenerationAndAnUnclaimedOneMayBeAskedAgain) {
  struct Case {
    bool claim;
    int switchesAfterThree;
  } cases[] = {{true, 1}, {false, 3}};
  for (const auto& c : cases) {
    Rig rig;
    rig.calls.claim = c.claim;
    ipc::StatusResult s = reply(ipc::Status::kConnected, 4, true);
    s.recovery_switch_ready = true;
    // The same ready reply comes three times. Claimed, it starts one switch; unclaimed, it asks
    // each time.
    for (int i = 0; i < 3; ++i) rig.kc->Observe(true, std::nullopt, s);
    EXPECT_EQ(rig.calls.switches, c.switchesAfterThree) << c.claim;
    EXPECT_FALSE(rig.kc->Current().switching);
    // This is what decides about asking again: a claim keeps generation 4 here, a refusal puts it
    // back to 0. The switching flag is clear in both cases, as the callback has already returned.
    EXPECT_EQ(rig.kc->Current().switchingGeneration, c.claim ? 4u : 0u);
  }
  // A cancelled recovery asks for no switch.
  Rig rig;
  ipc::StatusResult s = reply(ipc::Status::kConnected, 4, true);
  rig.kc->Observe(true, std::nullopt, s);
  // The later reply still has generation 4, so it does not re-arm the recovery, and its ready flag
  // is ignored.
  rig.kc->Cancel();
  s.recovering = false;
  s.recovery_switch_ready = true;
  rig.kc->Observe(true, std::nullopt, s);
  EXPECT_EQ(rig.calls.switches, 0);
}

TEST(KeepConnected, SystemTeardownSettlesOnlyWithAConnectionAndWithoutTheUsersStop) {
  Rig rig;
  ipc::StatusResult s = reply(ipc::Status::kDisconnected, 2, false, "cancelled");
  s.recovery_diagnostics.push_back(ipc::RecoveryDiagnostic{"", "node-1", "system", "system", 0, "cancelled"});
  rig.kc->Observe(true, std::nullopt, s);
  EXPECT_EQ(rig.calls.teardowns, 1);
  // With the connection gone, the same reply has nothing to settle and the count stays at 1.
  rig.active.reset();
  rig.kc->Observe(true, std::nullopt, s);
  EXPECT_EQ(rig.calls.teardowns, 1);
}

TEST(KeepConnected, EpisodeBoundRepliesOfAnEndedEpisodeChangeNothing) {
  Rig rig;
  const base::Time start = base::Time::FromUnix(1767225600);
  ASSERT_TRUE(rig.kc->OpenStall(start));
  // An episode is already open, so a second start is turned down.
  EXPECT_FALSE(rig.kc->OpenStall(start.Add(1s)));
  // The second argument ties a reply to the stall episode with that start. The other tests pass
  // none, which ties the reply to no episode.
  rig.kc->Observe(true, start, reply(ipc::Status::kConnecting, 6, true));
  EXPECT_EQ(rig.kc->Current().generation, 6u);
  rig.kc->CloseStall();
  // The start now names a closed episode, so generation 7 is dropped and 6 stays.
  rig.kc->Observe(true, start, reply(ipc::Status::kConnecting, 7, true));
  EXPECT_EQ(rig.kc->Current().generation, 6u);
}

TEST(StabilityHint, SingaporeDayTurnsAtSixteenHundredUTC) {
  struct Case {
    int64_t unix;
    const char* day;
  } cases[] = {
      {1767283199, "2026-01-01"},  // 2026-01-01T15:59:59Z
      {1767283200, "2026-01-02"},  // 2026-01-01T16:00:00Z
      {1767225600, "2026-01-01"},  // 2026-01-01T00:00:00Z
      {1709222400, "2024-03-01"},  // 2024-02-29T16:00:00Z, after a leap day
  };
  // The day is taken in UTC+8. 15:59:59Z is 23:59:59 there, and one second later the next day
  // begins; midnight UTC is already 08:00 of the same date.
  for (const auto& c : cases) EXPECT_EQ(SingaporeDay(base::Time::FromUnix(c.unix)), c.day) << c.unix;
}

TEST(StabilityHint, ShownOncePerSingaporeDayAndRememberedAcrossARestart) {
  test::TempDir dir;
  const std::string path = dir.File(kStabilityHintDayFile);
  // 15:56 UTC: four minutes before the day changes in UTC+8.
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1767282960)));
  const ipc::StatusResult connected = reply(ipc::Status::kConnected, 2, false, "same_node");

  // Finishes two generations without moving the clock and marks the user as free, so a test has
  // just the stable minute and the day left to decide the hint.
  auto recoverTwice = [&](Rig& rig) {
    for (uint64_t g : {1u, 2u}) {
      rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnecting, g, true));
      rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnected, g, false, "same_node"));
    }
    rig.kc->SetFreeUser(true);
  };
  {
    Rig rig(path, &clock);
    recoverTwice(rig);
    EXPECT_FALSE(rig.kc->Read(connected, false, true).stabilityHintVisible);  // not yet stable for a minute
    clock.Advance(59s);
    EXPECT_FALSE(rig.kc->Read(connected, false, true).stabilityHintVisible);
    // 59 s is too short and 60 s is enough: the minute counts as soon as it is full.
    clock.Advance(1s);
    EXPECT_TRUE(rig.kc->Read(connected, false, true).stabilityHintVisible);
    EXPECT_EQ(rig.calls.count(rig.calls.activities, "stability_hint_shown/keep_connected//"), 1);
    auto day = base::ReadFile(path, 64);
    ASSERT_TRUE(day);
    // Showing the hint stores the day. It is 15:57 UTC, 23:57 in UTC+8, so still the 1st.
    EXPECT_EQ(*day, "2026-01-01");
    // Tapped once, reported once.
    rig.kc->MarkHintTapped();
    rig.kc->MarkHintTapped();
    EXPECT_EQ(rig.calls.count(rig.calls.activities, "stability_hint_tapped/keep_connected//"), 1);
    // A recovering reply hides it, and it is not shown again today.
    rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnecting, 3, true));
    rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnected, 3, false, "same_node"));
    // The line has been steady for a full minute again, so the day already used is what keeps the
    // hint hidden.
    clock.Advance(60s);
    rig.kc->Observe(true, std::nullopt, connected);
    EXPECT_FALSE(rig.kc->Read(connected, false, true).stabilityHintVisible);
  }
  {
    // A restart on the same day (15:58 UTC): the file still says today.
    Rig rig(path, &clock);
    recoverTwice(rig);
    // Now 15:59:01 UTC, still the 1st in UTC+8. The new Rig has shown nothing itself, so the day
    // can come only from the file.
    clock.Advance(61s);
    rig.kc->Observe(true, std::nullopt, connected);
    EXPECT_FALSE(rig.kc->Read(connected, false, true).stabilityHintVisible);
  }
  {
    // After 16:00 UTC the day in UTC+8 is a new one.
    clock.Advance(60s);
    Rig rig(path, &clock);
    recoverTwice(rig);
    // Now 16:01:01 UTC, with the stable minute complete on the new day.
    clock.Advance(60s);
    // Paid users, keep-connected off and a recovering status never show it.
    rig.kc->SetFreeUser(false);
    EXPECT_FALSE(rig.kc->Read(connected, false, true).stabilityHintVisible);
    rig.kc->SetFreeUser(true);
    EXPECT_FALSE(rig.kc->Read(connected, false, false).stabilityHintVisible);
    EXPECT_FALSE(rig.kc->Read(connected, true, true).stabilityHintVisible);
    EXPECT_TRUE(rig.kc->Read(connected, false, true).stabilityHintVisible);
    auto day = base::ReadFile(path, 64);
    ASSERT_TRUE(day);
    EXPECT_EQ(*day, "2026-01-02");
  }
}

TEST(StabilityHint, SameDayAfterRestartStaysHidden) {
  test::TempDir dir;
  const std::string path = dir.File(kStabilityHintDayFile);
  ASSERT_FALSE(WriteStabilityHintDay(path, "2026-01-01"));
  base::FakeClock clock;  // 2026-01-01T00:00:00Z, 08:00 in UTC+8
  Rig rig(path, &clock);
  for (uint64_t g : {1u, 2u}) {
    rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnecting, g, true));
    rig.kc->Observe(true, std::nullopt, reply(ipc::Status::kConnected, g, false, "same_node"));
  }
  rig.kc->SetFreeUser(true);
  // 61 s meets the stable minute, so the stored day alone hides the hint.
  clock.Advance(61s);
  EXPECT_FALSE(rig.kc->Read(reply(ipc::Status::kConnected, 2, false), false, true).stabilityHintVisible);
  // An unreadable file reads as no day: the hint shows (and rewrites it).
  ASSERT_FALSE(base::WriteFileAtomic(path, std::string(100, 'x')));
  // The same Rig answers differently once the file has changed, so the day is read from disk again
  // and not kept from the start.
  EXPECT_TRUE(rig.kc->Read(reply(ipc::Status::kConnected, 2, false), false, true).stabilityHintVisible);
}

}  // namespace
}  // namespace tavro::desktop
