// The traffic quota alone: the service, the session generation, the active
// connection and the daemon's counters are hooks; the merger keeps its
// prompt records in memory.
#include "desktop/traffic/traffic_quota.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/context.h"
#include "desktop/app_error.h"

namespace tavro::desktop {
namespace {

// Checks what TrafficQuota does with a traffic state or with the daemon's counters, using only
// hooks. Refresh fetches a state, merges it if the session is still the same, and then sets the
// exceeded flag or stops the tunnel according to the active connection. ApplyRefreshed takes a
// state that is already at hand, and Stats handles the counters and the stall sample. The merger
// keeps the newest version it has seen, so tests must raise the version for a new state to count.
apirecords::TrafficState Exhausted(int64_t version) {
  apirecords::TrafficState s;
  s.IsExhausted = true;
  s.TrafficUsed = 100;
  s.TrafficLimit = 100;
  s.StateVersion = version;
  return s;
}

class TrafficQuotaTest : public ::testing::Test {
 protected:
  // The hooks capture the fixture and not copies of its values, so a test can change a member
  // after the quota is built and the next call sees it.
  TrafficQuotaOptions Options() {
    TrafficQuotaOptions o;
    o.clock = &clock_;
    o.merger = &merger_;
    o.generation = [this] { return generation_; };
    o.applyForGeneration = [this](uint64_t generation, const std::function<void()>& fn) {
      // The work runs only if the caller's generation is still the current one. Two separate
      // members let a test change the session between the start of a read and its merge.
      if (generation != current_) return false;
      fn();
      return true;
    };
    o.authedRead = [](const base::Context& ctx, const std::function<base::Error(const base::Context&)>& call) {
      return call(ctx);
    };
    o.fetch = [this](const base::Context&) -> base::Result<apirecords::TrafficState> {
      if (fetchErr_) return base::Fail(fetchErr_);
      return fetched_;
    };
    o.activeConnection = [this] { return active_; };
    o.setTrafficExceeded = [this](bool on) { exceeded_.push_back(on); };
    o.quotaStop = [this](const base::Context&) { ++stops_; };
    o.daemonCounters = [this](const base::Context&) -> base::Result<ipc::TrafficStats> { return counters_; };
    o.tunnelActive = [](const base::Context&) { return true; };
    o.stallSample = [this](base::SteadyTime, uint64_t, uint64_t) { return stallNow_; };
    o.stallSeen = [this] { ++stalls_; };
    return o;
  }

  base::FakeClock clock_;
  traffic::TrafficStateMerger merger_{""};
  uint64_t generation_ = 7;
  uint64_t current_ = 7;
  apirecords::TrafficState fetched_;
  base::Error fetchErr_;
  std::optional<ActiveConnection> active_;
  std::vector<bool> exceeded_;
  int stops_ = 0;
  ipc::TrafficStats counters_;
  bool stallNow_ = false;
  int stalls_ = 0;
};

TEST_F(TrafficQuotaTest, AnExhaustedQuotaStopsAMeteredTunnelButNotAFreeSharedOne) {
  struct Case {
    const char* name;
    std::optional<std::string> category;  // none: no active connection
    int stops;
  };
  const Case cases[] = {{"metered", "independent", 1}, {"free shared", "free_shared", 0}, {"no connection", {}, 0}};
  // The merger is shared by all the cases while the quota is new in each, so every case needs a
  // higher version than the one before.
  int64_t version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stops_ = 0;
    exceeded_.clear();
    active_.reset();
    if (c.category) {
      active_ = ActiveConnection{};
      active_->Category = *c.category;
    }
    fetched_ = Exhausted(version++);
    TrafficQuota quota(Options());
    auto [out, err] = quota.Refresh(base::Background(), nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(out.IsExhausted);
    EXPECT_EQ(stops_, c.stops);
    // The condition groups as (stops or no category), then the choice. Metered and unconnected
    // cases expect one true, and the free shared case expects the flag not to be touched at all.
    EXPECT_EQ(exceeded_, c.stops || !c.category ? std::vector<bool>{true} : std::vector<bool>{});
  }
}

TEST_F(TrafficQuotaTest, AFailedOrStaleReadKeepsTheStateKnownSoFar) {
  fetched_ = Exhausted(3);
  TrafficQuota quota(Options());
  ASSERT_FALSE(quota.Refresh(base::Background(), nullptr).err);

  fetchErr_ = base::Error::New("service down");
  auto failed = quota.Refresh(base::Background(), nullptr);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.out.StateVersion, 3) << "the known state goes with the error";

  // The session changed while the read was under way: nothing is merged.
  fetchErr_ = {};
  fetched_ = Exhausted(4);
  // The generation hook still answers 7, so the read starts under 7 and finds 8 when it tries to
  // merge.
  current_ = 8;
  auto stale = quota.Refresh(base::Background(), nullptr);
  EXPECT_TRUE(HasAppErrorKind(stale.err, staleResponseAppError().Kind));
  EXPECT_EQ(merger_.Current().state.StateVersion, 3);
  EXPECT_EQ(stops_, 0);
}

TEST_F(TrafficQuotaTest, TheAllowanceComingBackClearsTheExceededFlagWithoutAConnection) {
  TrafficQuota quota(Options());
  (void)quota.ApplyRefreshed(Exhausted(5));
  apirecords::TrafficState back;
  back.IsUnlimited = true;
  back.StateVersion = 6;
  // Drops the true noted when version 5 was applied, so the check below sees only what version 6
  // caused.
  exceeded_.clear();
  EXPECT_TRUE(quota.ApplyRefreshed(back).IsUnlimited);
  EXPECT_EQ(exceeded_, std::vector<bool>{false});
}

TEST_F(TrafficQuotaTest, TheCountersAreCappedAndANewStallIsHandedOn) {
  counters_.bytes_sent = std::numeric_limits<uint64_t>::max();
  counters_.bytes_recv = 12;
  TrafficQuota quota(Options());
  auto out = quota.Stats(base::Background());
  ASSERT_TRUE(out);
  // The sent count, 18446744073709551615, comes out as 9223372036854775807, the largest signed
  // 64-bit value. The received 12 is below that and passes unchanged.
  EXPECT_EQ(out->BytesSent, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(out->BytesRecv, 12u);
  EXPECT_EQ(stalls_, 0);
  // The first call sampled no stall and handed nothing on. Now the sample hook reports one, so the
  // same call must pass it on exactly once.
  stallNow_ = true;
  ASSERT_TRUE(quota.Stats(base::Background()));
  EXPECT_EQ(stalls_, 1);
}

}  // namespace
}  // namespace tavro::desktop
