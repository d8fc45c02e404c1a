// The ladder's state operations as a table: each case drives a fresh state
// through a few operations and checks what it answers and keeps.
#include "desktop/recovery/ladder_state.h"
#include "desktop/recovery/removed_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "apirecords/errors.h"
#include "desktop/app_error.h"
#include "desktop/records/recovery_records.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// Times are handed to the state as arguments, so the cases need no clock and no waiting: t0 + 10s
// is ten seconds later as far as the state can tell.
const base::SteadyTime t0 = base::SteadyTime(std::chrono::hours(1));

// One row of the table. The run function gets a state nothing has touched yet, and it returns void
// because the ASSERT_ macros leave it with a bare return; a failed ASSERT_ therefore ends that
// case alone.
struct StateCase {
  const char* name;
  std::function<void(LadderState&)> run;
};

// Rows are independent of each other, so identifiers start from 1 again in each of them and the
// literal ids below can be relied on.
const StateCase kCases[] = {
    {"begin creates a run at the level, tries the origin and sets a missing intent",
     [](LadderState& s) {
       // The arguments are trigger, origin node, pool, level and time. The answer carries the
       // run's id and whether this call made the run or found one already there.
       auto b = s.Begin(LadderTrigger::kInSessionStall, "de-1", "", LadderLevel::kS0, t0);
       EXPECT_EQ(b.id, 1u);
       EXPECT_TRUE(b.created);
       auto snap = s.Snapshot();
       ASSERT_TRUE(snap);
       EXPECT_EQ(snap->Trigger, LadderTrigger::kInSessionStall);
       EXPECT_EQ(snap->Level, LadderLevel::kS0);
       // Round 0 without a retry time is the state of a run whose retry loop has not scheduled
       // anything yet.
       EXPECT_EQ(snap->Round, 0);
       EXPECT_FALSE(snap->NextRetryAt);
       // The origin enters the tried set with the run itself; no MarkTried call is needed for it.
       EXPECT_EQ(s.TriedSet(1), (std::set<std::string>{"de-1"}));
       ASSERT_TRUE(s.IntentSnapshot());
       EXPECT_EQ(s.IntentSnapshot()->NodeID, "de-1");
     }},
    {"begin keeps an existing intent and an empty origin sets none",
     [](LadderState& s) {
       // Both values are trimmed on the way in: "  nl-1 " is kept as "nl-1" and " independent " as
       // "independent", which the two checks after Begin rely on.
       s.SetIntent("  nl-1 ", " independent ");
       (void)s.Begin(LadderTrigger::kInitialConnect, "de-1", "", LadderLevel::kS1, t0);
       EXPECT_EQ(s.IntentSnapshot()->NodeID, "nl-1");
       EXPECT_EQ(s.IntentSnapshot()->Pool, "independent");
       LadderState empty;
       (void)empty.Begin(LadderTrigger::kInitialConnect, "", "independent", LadderLevel::kS2, t0);
       // A pool alone does not make an intent, although "independent" was given. The empty origin
       // must not land in the tried set as an empty string either.
       EXPECT_FALSE(empty.IntentSnapshot());
       EXPECT_TRUE(empty.TriedSet(1).empty());
     }},
    {"a second begin merges: the running id, nothing changes",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kInSessionStall, "de-1", "", LadderLevel::kS0, t0);
       // The trigger, node, level and time of this call all differ from the first one's, so any of
       // them leaking into the running state would show in the checks below.
       auto b = s.Begin(LadderTrigger::kWatchdog, "nl-1", "", LadderLevel::kS2, t0 + 5s);
       EXPECT_EQ(b.id, 1u);
       EXPECT_FALSE(b.created);
       EXPECT_EQ(s.Snapshot()->Trigger, LadderTrigger::kInSessionStall);
       EXPECT_EQ(s.Snapshot()->Level, LadderLevel::kS0);
       EXPECT_EQ(s.TriedSet(1), (std::set<std::string>{"de-1"}));
     }},
    {"the level only rises; a lower or equal level still answers ok with the previous one",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kInSessionStall, "de-1", "", LadderLevel::kS1, t0);
       // The answer's previous level is the one from before this call. The sequence runs S1, then
       // S2, then a request for S0 that leaves S2 in place.
       auto up = s.SetLevel(1, LadderLevel::kS2);
       EXPECT_TRUE(up.ok);
       EXPECT_EQ(up.previous, LadderLevel::kS1);
       // Here ok says that the id belongs to the running run, not that the level moved. A caller
       // that needs to know about movement has to compare previous with what it asked for.
       auto down = s.SetLevel(1, LadderLevel::kS0);
       EXPECT_TRUE(down.ok);
       EXPECT_EQ(down.previous, LadderLevel::kS2);
       EXPECT_EQ(s.Snapshot()->Level, LadderLevel::kS2);
       EXPECT_FALSE(s.SetLevel(7, LadderLevel::kS3).ok) << "another run's id";
       // Id 0 is no wildcard for SetLevel, unlike Finish, where it stands for whichever run there
       // is.
       EXPECT_FALSE(s.SetLevel(0, LadderLevel::kS3).ok);
       EXPECT_EQ(s.Snapshot()->Level, LadderLevel::kS2);
     }},
    {"the tried set: marked for the running id only, never an empty node, reset empties it",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kInitialConnect, "de-1", "", LadderLevel::kS1, t0);
       s.MarkTried(1, "de-2");
       // Both this call and the next must leave no trace: the first has no node, the second names
       // run 2 while run 1 is running. The set stays at the origin plus de-2.
       s.MarkTried(1, "");
       s.MarkTried(2, "de-3");
       EXPECT_EQ(s.TriedSet(1), (std::set<std::string>{"de-1", "de-2"}));
       // Asking with a foreign id gives an empty set, not the running run's nodes.
       EXPECT_TRUE(s.TriedSet(2).empty());
       // A reset with a foreign id is ignored, so the two nodes survive it; the reset with id 1
       // then removes the origin as well.
       s.ResetTried(2);
       EXPECT_EQ(s.TriedSet(1).size(), 2u);
       s.ResetTried(1);
       EXPECT_TRUE(s.TriedSet(1).empty());
     }},
    {"the retry time and round are stored for the running id only",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kServiceExhausted, "de-1", "", LadderLevel::kS3, t0);
       s.SetRetry(1, 2, t0 + 120s);
       // A late write from another run: were the id not compared, round 9 and t0 + 1s would
       // replace round 2 and t0 + 120s.
       s.SetRetry(5, 9, t0 + 1s);
       EXPECT_EQ(s.Snapshot()->Round, 2);
       EXPECT_EQ(s.Snapshot()->NextRetryAt, t0 + 120s);
     }},
    {"attach gives a wake queue to the running id only",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kServiceExhausted, "de-1", "", LadderLevel::kS3, t0);
       // The function given to Attach is the loop's cancel function; the answer is the wake queue,
       // or a null one when the id is not the running run's.
       EXPECT_FALSE(s.Attach(2, [] {}));
       EXPECT_TRUE(s.Attach(1, [] {}));
     }},
    {"a wake needs a run at S3 with a queue; two requests queue one token",
     [](LadderState& s) {
       // Three things are taken away in turn: first the run, then the level, and at the end of the
       // case the queue.
       EXPECT_FALSE(s.RequestRetryNow()) << "no run";
       (void)s.Begin(LadderTrigger::kInSessionStall, "de-1", "", LadderLevel::kS2, t0);
       // The queue is attached while the run is still at S2, so the refusal that follows can come
       // from the level alone. Raising the level then lets the same request through.
       auto wake = s.Attach(1, [] {});
       EXPECT_FALSE(s.RequestRetryNow()) << "below S3";
       (void)s.SetLevel(1, LadderLevel::kS3);
       EXPECT_TRUE(s.RequestRetryNow());
       // The second request is accepted although a token is already waiting: that one token will
       // wake the loop for both callers, and the queue holds no more than one.
       EXPECT_TRUE(s.RequestRetryNow());
       EXPECT_TRUE(wake->Take());
       EXPECT_FALSE(wake->Take()) << "capacity one";
       // The counterpart of the S2 check: the level is right here, but there is no queue to put a
       // token in.
       LadderState unattached;
       (void)unattached.Begin(LadderTrigger::kServiceExhausted, "de-1", "", LadderLevel::kS3, t0);
       EXPECT_FALSE(unattached.RequestRetryNow()) << "no loop attached";
     }},
    {"a token cancels the registered wait",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kServiceExhausted, "de-1", "", LadderLevel::kS3, t0);
       auto wake = s.Attach(1, [] {});
       int cancelled = 0;
       // SetWaiter answers whether a token is already pending. False means the loop may start its
       // wait; true would mean a request came in before the waiter was registered, and waiting
       // would miss it.
       EXPECT_FALSE(wake->SetWaiter([&] { ++cancelled; }));
       EXPECT_TRUE(s.RequestRetryNow());
       EXPECT_EQ(cancelled, 1);
       // Passing nullptr removes the waiter and asks the same question again. Cancelling the wait
       // did not use up the token, so the loop can still tell a wake from a wait that ended for
       // another reason.
       EXPECT_TRUE(wake->SetWaiter(nullptr)) << "the token stays pending until taken";
     }},
    {"finish takes the run out once and cancels its loop; another id changes nothing",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kInSessionStall, "de-1", "", LadderLevel::kS0, t0);
       int cancelled = 0;
       (void)s.Attach(1, [&] { ++cancelled; });
       // A foreign id must neither end the run nor call its cancel function, which is why the
       // count is still expected to be exactly 1 after the real Finish.
       EXPECT_FALSE(s.Finish(2));
       EXPECT_TRUE(s.Snapshot());
       auto run = s.Finish(1);
       ASSERT_TRUE(run);
       EXPECT_EQ(run->ID, 1u);
       EXPECT_EQ(cancelled, 1);
       // Id 0 matches whichever run is present, but the run has already been taken out, so there
       // is nothing left to hand over a second time.
       EXPECT_FALSE(s.Finish(0)) << "exactly one exit per run";
       EXPECT_FALSE(s.Finish(1));
       EXPECT_TRUE(s.IntentSnapshot()) << "the intent outlives the run";
     }},
    {"finish with id 0 ends whichever run; identifiers only grow",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kInSessionStall, "de-1", "", LadderLevel::kS0, t0);
       EXPECT_TRUE(s.Finish(0));
       // Ids are not reused: the second run gets 2 although the first is gone, so a late call that
       // still carries id 1 cannot touch it.
       EXPECT_EQ(s.Begin(LadderTrigger::kWatchdog, "de-1", "", LadderLevel::kS0, t0).id, 2u);
     }},
    {"end intent clears the intent and takes the run out",
     [](LadderState& s) {
       // On an untouched state there is no intent to end, and the answer says so.
       EXPECT_FALSE(s.EndIntent().intentPresent);
       (void)s.Begin(LadderTrigger::kInSessionStall, "de-1", "", LadderLevel::kS0, t0);
       int cancelled = 0;
       (void)s.Attach(1, [&] { ++cancelled; });
       // The ended run comes back in the answer because the state no longer holds it afterwards;
       // its loop is cancelled as Finish would do.
       auto ended = s.EndIntent();
       EXPECT_TRUE(ended.intentPresent);
       ASSERT_TRUE(ended.run);
       EXPECT_EQ(cancelled, 1);
       EXPECT_FALSE(s.Snapshot());
       EXPECT_FALSE(s.IntentSnapshot());
     }},
    {"detach sets a run aside; reattach brings it back without its old loop and restores the intent",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kBlockedSwitchTap, "de-1", "pool-x", LadderLevel::kS1, t0);
       int cancelled = 0;
       (void)s.Attach(1, [&] { ++cancelled; });
       // Detach stops the loop like Finish does, but the caller keeps the run so that it can be
       // put back under its old id.
       auto aside = s.Detach(1);
       ASSERT_TRUE(aside);
       EXPECT_EQ(cancelled, 1);
       (void)s.EndIntent();
       // The intent was cleared while the run was aside. Reattach rebuilds it from the run's own
       // origin, hence de-1 together with pool-x.
       EXPECT_TRUE(s.Reattach(aside));
       EXPECT_EQ(s.Snapshot()->ID, 1u);
       EXPECT_EQ(s.IntentSnapshot()->NodeID, "de-1");
       EXPECT_EQ(s.IntentSnapshot()->Pool, "pool-x");
       EXPECT_TRUE(s.Finish(1));
       EXPECT_EQ(cancelled, 1) << "the old loop's cancel function was dropped";
       // With nothing set aside there is nothing to bring back, and the call answers false.
       EXPECT_FALSE(s.Reattach(std::nullopt));
     }},
    {"reattach after a new run has begun fails and keeps the new run",
     [](LadderState& s) {
       (void)s.Begin(LadderTrigger::kInSessionStall, "de-1", "", LadderLevel::kS0, t0);
       auto aside = s.Detach(1);
       (void)s.Begin(LadderTrigger::kWatchdog, "nl-1", "", LadderLevel::kS0, t0);
       // Run 2 has taken the place in the meantime. Putting run 1 back would drop a run whose loop
       // may be working, so the older one loses.
       EXPECT_FALSE(s.Reattach(aside));
       EXPECT_EQ(s.Snapshot()->ID, 2u);
     }},
    {"the watchdog is due after 10 s of an unguarded intent, once per 10 s",
     [](LadderState& s) {
       EXPECT_FALSE(s.WatchdogDue(true, t0)) << "no intent";
       s.SetIntent("de-1", "");
       // The first call that sees an unguarded intent only notes the time. The first argument says
       // whether the intent is unguarded.
       EXPECT_FALSE(s.WatchdogDue(true, t0)) << "starts timing";
       EXPECT_FALSE(s.WatchdogDue(true, t0 + 9s));
       // Ten seconds exactly are enough. Answering true also clears the noted time, so the next
       // call, at t0 + 11s, notes a new one: t0 + 20s is nine seconds after it and t0 + 21s is
       // ten.
       EXPECT_TRUE(s.WatchdogDue(true, t0 + 10s));
       EXPECT_FALSE(s.WatchdogDue(true, t0 + 11s)) << "timing again";
       EXPECT_FALSE(s.WatchdogDue(true, t0 + 20s));
       EXPECT_TRUE(s.WatchdogDue(true, t0 + 21s));
     }},
    {"a guard or a run restarts the watchdog's timing",
     [](LadderState& s) {
       s.SetIntent("de-1", "");
       EXPECT_FALSE(s.WatchdogDue(true, t0));
       // One guarded look throws away the nine seconds gathered so far. Timing begins anew at t0 +
       // 10s, so t0 + 19s is again only nine seconds in.
       EXPECT_FALSE(s.WatchdogDue(false, t0 + 9s));
       EXPECT_FALSE(s.WatchdogDue(true, t0 + 10s)) << "timing from here";
       EXPECT_FALSE(s.WatchdogDue(true, t0 + 19s));
       (void)s.Begin(LadderTrigger::kInSessionStall, "de-1", "", LadderLevel::kS0, t0 + 19s);
       // This would be fifteen seconds after t0 + 10s, but a running run clears the timing just as
       // a guard does. Once the run has finished, t0 + 26s starts a new count and t0 + 36s
       // completes it.
       EXPECT_FALSE(s.WatchdogDue(true, t0 + 25s));
       (void)s.Finish(0);
       EXPECT_FALSE(s.WatchdogDue(true, t0 + 26s));
       EXPECT_TRUE(s.WatchdogDue(true, t0 + 36s));
     }},
};

class LadderStateOps : public ::testing::TestWithParam<StateCase> {};

TEST_P(LadderStateOps, Case) {
  // The state is built here, inside the test body, so nothing carries over from one row to the
  // next.
  LadderState s;
  GetParam().run(s);
}

// The names come from the position in the table, since the rows' texts hold spaces and punctuation
// that gtest does not accept in a test name. Inserting a row in the middle renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(Table, LadderStateOps, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The watchdog sleeps on the intent: set from another thread it wakes the
// waiter, a set intent answers at once, and the context's end lets it go.
TEST(LadderStateIntent, AwaitIntentWakesOnTheIntentOrTheContextsEnd) {
  LadderState st;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread may set the intent before or after the wait begins; the result is the same either
  // way, so the test needs no further synchronising.
  std::thread setter([&st] { st.SetIntent("de-1", ""); });
  EXPECT_TRUE(st.AwaitIntent(ctx));
  setter.join();
  EXPECT_TRUE(st.AwaitIntent(ctx));

  (void)st.EndIntent();
  // The intent has to be cleared first, because a set intent would answer true at once and the
  // cancelled context would not be looked at.
  std::thread canceller([c = cancel] { c(); });
  EXPECT_FALSE(st.AwaitIntent(ctx));
  canceller.join();
  EXPECT_FALSE(st.AwaitIntent(ctx)) << "an ended context never waits";
}

// The match is exact: case and trailing spaces count, intent_ended needs a reason after the colon,
// and an escalation can name S1 to S3 but not S0, the lowest level.
TEST(LadderExit, ValidTypes) {
  struct {
    const char* type;
    bool valid;
  } cases[] = {{"connected", true},        {"superseded", true},      {"intent_ended:user", true},
               {"intent_ended:", false},    {"escalate:S1", true},     {"escalate:S3", true},
               {"escalate:S0", false},      {"escalate:", false},      {"", false},
               {"Connected", false},        {"escalate:S2", true},     {"escalate:S4", false},
               {"escalate:S1 ", false},     {"escalate:s1", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidLadderExit(c.type), c.valid) << c.type;
}

TEST(LadderWireNames, LevelsInRankOrderAndTriggersRoundTrip) {
  // The position in this array is the expected rank, so the order of the entries is part of the
  // check.
  const char* levels[] = {"S0", "S1", "S2", "S3"};
  for (int rank = 0; rank < 4; ++rank) {
    const auto level = base::FromWire<LadderLevel>(levels[rank]);
    ASSERT_TRUE(level) << levels[rank];
    EXPECT_EQ(LadderLevelRank(*level), rank);
    EXPECT_EQ(LadderText(*level), levels[rank]);
  }
  EXPECT_FALSE(base::FromWire<LadderLevel>("S4"));
  EXPECT_FALSE(base::FromWire<LadderLevel>("s0"));
  for (const char* text : {"initial_connect", "in_session_stall", "service_exhausted", "blocked_switch_tap", "watchdog"}) {
    const auto trigger = base::FromWire<LadderTrigger>(text);
    ASSERT_TRUE(trigger) << text;
    EXPECT_EQ(LadderText(*trigger), text);
  }
  EXPECT_FALSE(base::FromWire<LadderTrigger>("manual"));
  // The recovery status carries the level's text.
  EXPECT_EQ(json::EncodeValue(LadderStatusOutput{LadderLevel::kS3, 12}), (json::Value{{"level", "S3"}, {"nextRetrySeconds", 12}}));
}

TEST(LadderIntentEnd, ReasonsInOrder) {
  // Builds an error of the App's own kind; the message is a filler that plays no part in the
  // result.
  auto app = [](const char* kind) {
    AppError e;
    e.Kind = kind;
    e.Message = "m";
    return e.AsError();
  };
  // Builds an error that carries the service's answer as its payload, so the reason has to be
  // found from the status code and not from the text.
  auto api = [](int status) {
    apirecords::APIError e;
    e.StatusCode = status;
    e.Message = "m";
    return base::MakeError("service said no", {}, e);
  };
  struct {
    base::Error err;
    // No value means the error leaves the intent alone, as a failed probe, a 500 and an empty
    // error do.
    std::optional<std::string> reason;
  } cases[] = {
      {api(401), "unauthorized"},
      {app("no_token"), "unauthorized"},
      {app("session_invalid"), "unauthorized"},
      {app("maintenance"), "maintenance"},
      {app("upgrade_required"), "access_denied"},
      {app("forced_update"), "forced_update"},
      {app("traffic_exceeded"), "traffic_exceeded"},
      {app("sandbox_permission"), "sandbox_permission"},
      {app("device_limit_exceeded"), "device_limit"},
      {api(403), "forbidden"},
      {app("probe_failed"), std::nullopt},
      {api(500), std::nullopt},
      {base::Error(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LadderIntentEndReason(c.err), c.reason) << c.err.Text();
}

// Country and protocol are what the fallback could filter on; the country is the same for all
// unless a test changes it afterwards.
apirecords::GroupedServer server(const std::string& id, const std::string& protocol = "vless") {
  apirecords::GroupedServer s;
  s.ID = id;
  s.Name = id;
  s.CountryCode = "DE";
  s.Protocols = {apirecords::ServerProtocolEntry{protocol, id, 443, "online", std::nullopt}};
  return s;
}

TEST(LadderSectionFallback, ListOrderWithoutTheOriginExcludedWireGuardOrRefused) {
  access::Section section;
  section.Servers = {server("a"), server("o"), server("w", "wireguard"), server("x"), server("r"), server("b"),
                     server("c")};
  section.Servers[3].CountryCode = "JP";  // no country condition here
  const std::vector<access::Section> sections{section};
  // Despite its name, this answers true for a server that may be used; only r gets false.
  auto refuse = [](const apirecords::GroupedServer& s) { return s.ID != "r"; };
  auto ids = [](const std::vector<RegionCandidate>& c) {
    std::vector<std::string> out;
    for (const auto& x : c) out.push_back(x.server.ID + "/" + x.source);
    return out;
  };
  // With a excluded, o the origin, w on WireGuard and r turned down, x and b remain in list order.
  // The limit of 2 is reached before c.
  EXPECT_EQ(ids(LadderSectionFallback(sections, refuse, {"a"}, 2, server("o"))),
            (std::vector<std::string>{"x/list_order", "b/list_order"}));
  // Without the exclusion a returns to the front, and a limit above the number of usable servers
  // simply yields them all.
  EXPECT_EQ(ids(LadderSectionFallback(sections, refuse, {}, 9, server("o"))),
            (std::vector<std::string>{"a/list_order", "x/list_order", "b/list_order", "c/list_order"}));
  // The filter may be null. A limit of 0 gives nothing, and so does an origin that is in no
  // section, since there is then no section to fall back within.
  EXPECT_TRUE(LadderSectionFallback(sections, nullptr, {}, 0, server("o")).empty());
  EXPECT_TRUE(LadderSectionFallback(sections, nullptr, {}, 2, server("elsewhere")).empty());
}

TEST(RemovedService, NoneUntilRememberedAndOnlyTheStoredEpisodeChanges) {
  RemovedServiceEpisodes h;
  EXPECT_FALSE(h.Current()) << "what every reader sees on this platform";
  // Clearing names the episode the caller believes is stored; null matches the empty state and
  // counts as success.
  EXPECT_TRUE(h.Clear(nullptr));
  ActiveConnection c;
  c.NodeID = "de-1";
  auto first = h.Remember(3, 7, c);
  EXPECT_EQ(h.Current(), first);
  EXPECT_TRUE(h.Update(first, [](RemovedServiceState& s) { s.started = true; }));
  EXPECT_TRUE(h.Current()->state.started);
  // The new episode replaces the first although the connection is the same. From here on, the
  // first handle can neither change nor clear what is stored, so late work on an old episode
  // cannot damage the new one.
  auto second = h.Remember(4, 7, c);
  EXPECT_FALSE(h.Update(first, [](RemovedServiceState& s) { s.failed = true; }));
  EXPECT_FALSE(h.Clear(first)) << "another episode is stored";
  EXPECT_EQ(h.Current(), second);
  EXPECT_TRUE(h.Clear(second));
  EXPECT_FALSE(h.Current());
}

}  // namespace
}  // namespace tavro::desktop
