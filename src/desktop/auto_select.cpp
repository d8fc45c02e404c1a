// Automatic selection: the bound entry, the run frame around a run
// (connect/auto_select_run.cpp) and the hand-over of a failed run to the
// recovery ladder.
#include <chrono>
#include <set>

#include "access/policy.h"
#include "appconfig/app_version.h"
#include "appconfig/manager.h"
#include "base/time.h"
#include "desktop/app.h"
#include "desktop/auto_select.h"
#include "desktop/connect/auto_select_run.h"
#include "desktop/session_hooks.h"
#include "netintel/network_classify.h"
#include "desktop/recovery/ladder.h"
#include "desktop/reporting/reporting_hooks.h"

namespace tavro::desktop {

base::Result<ConnectResultOutput> App::ConnectAuto(const base::Context& ctx, const std::string& triggerText) {
  // A trigger the set does not name runs as a pick from the list, without
  // the list's network trigger.
  const std::optional<AutoSelectTrigger> named = base::FromWire<AutoSelectTrigger>(triggerText);
  const AutoSelectTrigger trigger = named.value_or(AutoSelectTrigger::kList);
  if (trigger == AutoSelectTrigger::kAutoReconnect && userDisconnected()) {
    return base::Fail(autoSelectUnavailable("user disconnected").AsError());
  }
  base::Context c = ctx;
  if (named == AutoSelectTrigger::kList) c = netintel::WithNetworkTrigger(ctx, "user_connect");
  std::string pool;
  if (trigger == AutoSelectTrigger::kAutoReconnect) {
    auto active = currentActiveConnection();
    if (!active || active->AutoPool.empty()) {
      return base::Fail(autoSelectUnavailable("automatic reconnect requires original pool").AsError());
    }
    pool = active->AutoPool;
  }
  if (!reportingConnectRecord(c)) c = beginReportingConnect(c, "auto_select");
  auto r = connectAutoPool(c, trigger, pool);
  if (!r) reportingConnectFailedContext(c, r.error());
  return r;
}

base::Result<ConnectResultOutput> App::connectAutoPool(const base::Context& ctx, AutoSelectTrigger trigger,
                                                       const std::string& pool) {
  const bool userStarted = trigger != AutoSelectTrigger::kAutoReconnect;
  return inConnectRun(ctx, userStarted, [&](const base::Context& run, uint64_t epoch) {
    // An automatic reconnect is never the installation's first attempt.
    std::function<void(const base::Context&, const base::Error&)> funnelDone;
    if (trigger != AutoSelectTrigger::kAutoReconnect) funnelDone = funnelConnectBegin();
    auto result = runAutoPool(run, trigger, pool);
    if (userStarted && !result) (void)ladderAfterAutoFailure(run, epoch, result.error());
    if (funnelDone) funnelDone(run, result ? base::Error() : result.error());
    return result;
  });
}

bool App::ladderAfterAutoFailure(const base::Context&, uint64_t epoch, const base::Error& err) {
  const AppError e = mapError(err);
  if (e.Kind != "probe_failed" || e.OtherVPN || prohibitedRecoveryError(err)) return false;
  if (userDisconnected() || epoch != currentConnectionEpoch()) return false;
  const auto snapshot = currentServerSnapshot();
  if (!snapshot || !autoAvailable(*snapshot)) return false;
  // The recovery ladder takes over at level S2 and retries on the plan's
  // pool on its schedule.
  ladder_->AutoFailure(ClampAutoSelectPlan(*snapshot->response.AutoSelect).Pool, epoch);
  return true;
}

std::vector<apirecords::AutoSelectCandidate> App::probeBatch(const base::Context& ctx,
                                                      const std::vector<apirecords::AutoSelectCandidate>& batch,
                                                      base::Duration timeout) {
  const PreProbe probe = preprobe_ ? preprobe_ : PreProbe(DirectTLSProbe);
  return ProbeBatch(ctx, batch, timeout, *clock_, background_, probe);
}

base::Error App::connectBlockedByConfig() { return connectionBlockedByConfig(); }

}  // namespace tavro::desktop
