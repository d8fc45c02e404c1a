// The routing updates' record and the kill-switch hand-off, alone, on a fake
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/clock.h"
#include "desktop/kill_switch.h"
#include "desktop/routing_updates.h"

namespace tavro::desktop {
namespace {

using namespace std::chrono_literals;

// The answer depends on digest, result and reason together. With "d1" recorded as applied, "d1" is
// not due but "d2" is. With "d1" recorded as failed, the reason decides: "candidate_invalid"
// settles the matter, while the other four reasons leave the same digest due.
TEST(RoutingUpdates, RetriesANewChoiceOrOneThatFailedForAPassingReason) {
  struct Case {
    const char* name;
    bool ok;
    const char* reason;
    const char* asked;  // digest asked about; the recorded one is "d1"
    bool due;
  };
  const Case cases[] = {
      {"same choice applied", true, "", "d1", false},
      {"another choice", true, "", "d2", true},
      {"same choice refused for good", false, "candidate_invalid", "d1", false},
      {"same choice timed out", false, "timeout", "d1", true},
      {"same choice while not connected", false, "not_connected", "d1", true},
      {"same choice on a stale session", false, "stale_session", "d1", true},
      {"same choice with an unknown state", false, "execution_state_unknown", "d1", true},
  };
  for (const Case& c : cases) {
    base::FakeClock clock;
    RoutingUpdates updates({.clock = &clock});
    EXPECT_TRUE(updates.RetryDue("d1")) << c.name << ": nothing recorded yet";
    updates.Record("d1", c.ok, c.reason);
    EXPECT_EQ(updates.RetryDue(c.asked), c.due) << c.name;
  }
}

TEST(RoutingUpdates, RecordsTheLastAnswerAndShowsAFallbackOnce) {
  base::FakeClock clock;
  RoutingUpdates updates({.clock = &clock});
  // Versions count up from 1 on each call. The reason passed along waits in the object until
  // TakeFallback hands it out, and then it is gone, so the second TakeFallback("") gets nothing.
  EXPECT_EQ(updates.NextVersion("template_missing"), 1u);
  EXPECT_EQ(updates.NextVersion(""), 2u);  // an empty reason keeps the waiting one
  EXPECT_EQ(updates.TakeFallback(""), "template_missing");
  EXPECT_EQ(updates.TakeFallback(""), "");
  EXPECT_EQ(updates.TakeFallback("own_reason"), "own_reason");

  updates.Record("d1", false, "timeout");
  RoutingUpdateRecord last = updates.Last();
  EXPECT_EQ(last.result, "failed");
  EXPECT_EQ(last.reason, "timeout");
  EXPECT_EQ(last.digest, "d1");
  EXPECT_EQ(last.at, base::Time::FromSys(clock.Now()));
  clock.Advance(5s);
  // A success drops the text it is given: Last() then reports an empty reason, and the new time
  // replaces that of the failure.
  updates.Record("d1", true, "ignored on success");
  last = updates.Last();
  EXPECT_EQ(last.result, "ok");
  EXPECT_EQ(last.reason, "");
  EXPECT_EQ(last.at, base::Time::FromSys(clock.Now()));
}

TEST(KillSwitchHandOff, TheSameRequestCountsAsHandedOnlyWithinTheWindow) {
  base::FakeClock clock;
  KillSwitchHandOff handOff(&clock);
  EXPECT_EQ(handOff.Key(), "");
  // The key is "" before any Record, so comparing texts alone would find a match here. An empty
  // record must still count as not handed.
  EXPECT_FALSE(handOff.HandedWithin("", 30s)) << "nothing handed over yet";
  handOff.Record("enabled=true mode=connected allow_lan=false");
  EXPECT_TRUE(handOff.HandedWithin("enabled=true mode=connected allow_lan=false", 30s));
  EXPECT_FALSE(handOff.HandedWithin("enabled=true mode=connecting allow_lan=false", 30s));
  clock.Advance(29s);
  EXPECT_TRUE(handOff.HandedWithin("enabled=true mode=connected allow_lan=false", 30s));
  clock.Advance(1s);
  // The window's end is exclusive: an age of 29 s still counts, one of exactly 30 s does not. The
  // key itself outlives the window.
  EXPECT_FALSE(handOff.HandedWithin("enabled=true mode=connected allow_lan=false", 30s));
  EXPECT_EQ(handOff.Key(), "enabled=true mode=connected allow_lan=false");

  // A wall clock set back does not make an old hand-off look recent.
  handOff.Record("enabled=false mode=disconnected allow_lan=false");
  // By wall time the age is now minus 10 s, which is below 30 s, yet the answer must be no.
  clock.JumpWall(-10s);
  EXPECT_FALSE(handOff.HandedWithin("enabled=false mode=disconnected allow_lan=false", 30s));
}

}  // namespace
}  // namespace tavro::desktop
