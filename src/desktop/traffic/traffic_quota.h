// The account's traffic: the quota state fetched from the service, merged
// into the traffic merger and enforced (an exhausted quota stops the
// tunnel), the page's record of it, and the tunnel's byte counters from the
// daemon, which also feed the stall check.
//
// No lock of its own: the merger keeps the state, the session coordinator's
// generation lock guards a merge (the hook), and the stop runs after it.
#pragma once

#include <functional>
#include <optional>

#include "apirecords/records_account.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/records/connection_records.h"
#include "desktop/records/traffic_records.h"
#include "desktop/stores/active_connection_records.h"
#include "ipc/records.h"
#include "traffic/merger.h"

namespace tavro::desktop {

struct CheckoutRefresh;

struct TrafficQuotaOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The traffic merger (state, prompt record); never null.
  traffic::TrafficStateMerger* merger = nullptr;
  // The session generation, and a merge run only while it is still current
  // (false: it is not, and fn did not run).
  std::function<uint64_t()> generation;
  std::function<bool(uint64_t generation, const std::function<void()>& fn)> applyForGeneration;
  // A read tied to a checkout attempt is made only while that attempt is the
  // current one (refresh may be null: the read belongs to none).
  std::function<bool(const CheckoutRefresh* refresh)> refreshCurrent;
  // Runs call under a valid read session (repaired at most once); raw errors.
  std::function<base::Error(const base::Context&, const std::function<base::Error(const base::Context&)>& call)>
      authedRead;
  // The fetch of the account's state from the service; raw errors.
  std::function<base::Result<apirecords::TrafficState>(const base::Context&)> fetch;
  // The active connection's record.
  std::function<std::optional<ActiveConnection>()> activeConnection;
  // The connect runs' traffic-exceeded flag.
  std::function<void(bool exceeded)> setTrafficExceeded;
  // Stops the tunnel for the exhausted quota (on the caller's task).
  std::function<void(const base::Context&)> quotaStop;

  // The daemon's byte counters, whether a tunnel is up, and one sample for
  // the stall detector (true once per new stall).
  std::function<base::Result<ipc::TrafficStats>(const base::Context&)> daemonCounters;
  std::function<bool(const base::Context&)> tunnelActive;
  std::function<bool(base::SteadyTime now, uint64_t sent, uint64_t received)> stallSample;
  // A stall the counters showed (the hook returns at once).
  std::function<void()> stallSeen;
};

class TrafficQuota {
 public:
  explicit TrafficQuota(TrafficQuotaOptions options);
  TrafficQuota(const TrafficQuota&) = delete;
  TrafficQuota& operator=(const TrafficQuota&) = delete;

  // Fetches the account's traffic state, merges it and stops the tunnel on
  // an exhausted quota (a free shared node excepted). refresh: the checkout
  // poll this read belongs to, or null. A failed fetch still answers the
  // state known so far (same session) beside the error (AppErrors).
  TrafficStateRead Refresh(const base::Context& ctx, const CheckoutRefresh* refresh);
  // Merges a fetched state; clears the traffic-exceeded flag when the
  // allowance came back.
  apirecords::TrafficState ApplyRefreshed(const apirecords::TrafficState& state);
  // The page's record; fresh: the state was just fetched (only then may it
  // ask for the upgrade prompt).
  TrafficStateOutput Output(bool fresh, const apirecords::TrafficState& state);
  // The daemon's counters (capped at 2^63-1); a new stall goes to stallSeen.
  base::Result<TrafficStatsOutput> Stats(const base::Context& ctx);

 private:
  TrafficQuotaOptions options_;
};

}  // namespace tavro::desktop
