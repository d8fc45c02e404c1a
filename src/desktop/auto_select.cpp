// Automatic selection's wiring: the run component over the connect road,
// the server list, the failure memory and the connect progress; the run
// frame around a run (the connect report, the connect-run lock, the
// connection run, the funnel) and the hand-over of a failed run to the
// recovery ladder.
#include <chrono>

#include "access/policy.h"
#include "base/time.h"
#include "desktop/app.h"
#include "desktop/auto_select.h"
#include "desktop/connect/auto_select_run.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/connection_selection.h"
#include "desktop/health/probe_records.h"
#include "desktop/recovery/ladder.h"
#include "desktop/reporting/reporting_hooks.h"
#include "desktop/servers/server_list.h"
#include "desktop/session_hooks.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect/tunnel_attempts.h"

namespace tavro::desktop {

void App::constructAutoSelectRun() {
  AutoSelectRunOptions o;
  o.clock = clock_;
  o.userDisconnected = [this] { return runs_->UserDisconnected(); };
  o.activePool = [this] {
    auto active = currentActiveConnection();
    return active ? active->AutoPool : std::string();
  };
  o.framed = [this](const base::Context& ctx, AutoSelectTrigger trigger, const std::string& pool) {
    return reportedAutoPool(ctx, trigger, pool);
  };
  o.preflight = [this](const base::Context& ctx, AutoSelectTrigger trigger) { return autoPoolPreflight(ctx, trigger); };
  o.autoAvailable = [this](const ServerSnapshot& snap) { return selection_->AutoAvailable(snap); };
  o.connectNode = [this](const base::Context& ctx, const std::string& nodeID) { return connectNodeForRun(ctx, nodeID); };
  o.ready = [this](const base::Context& ctx) -> base::Error {
    if (base::Error e = tunnelAttempts_->EnsureIdle(ctx)) return wrapError(classifyConnectFailure(ctx, e));
    if (detectOtherVPN(ctx)) return otherVPNConflict();
    return {};
  };
  o.probe = [this](const base::Context& ctx, const AutoCandidates& batch, base::Duration timeout) {
    const PreProbe probe = preprobe_ ? preprobe_ : PreProbe(DirectTLSProbe);
    return ProbeBatch(ctx, batch, timeout, *clock_, background_, probe);
  };
  o.authorize = [this](const base::Context& ctx, const ServerSnapshot& snap,
                       const apirecords::GroupedServer& server) { return authorizeNode(ctx, snap, server); };
  o.attempt = [this](const base::Context& ctx, const ServerSnapshot& snap, bool switched, base::Duration budget,
                     const apirecords::GroupedServer& server) {
    return road_->Prepared(ctx, snap, switched, budget, server);
  };
  o.connected = [this](const std::string& pool, const apirecords::AutoSelectCandidate& c, int64_t tried) {
    autoCandidateConnected(pool, c, tried);
  };
  o.recentlyFailed = [this](const std::string& nodeID) { return failureMemory_ && failureMemory_->IsRecent(nodeID); };
  o.recordFailure = [this](const std::string& nodeID) {
    if (failureMemory_) failureMemory_->Record(nodeID);
  };
  o.refresh = [this](const base::Context& ctx) { return serverSnapshotForRefresh(ctx, true, nullptr); };
  o.cleanupSettled = [this](const base::Context& ctx, base::Duration wait) { return tunnelAttempts_->CleanupSettled(ctx, wait); };
  o.controlTask = [this](base::Duration deadline, std::function<void(const base::Context&)> task) {
    runs_->RunControlTask(deadline, std::move(task));
  };
  o.setProgress = [this](const std::function<void(ConnectProgressOutput&)>& mutate) { setProgress(mutate); };
  o.runResult = [this](AutoSelectTrigger trigger, const std::string& result, const std::string& pool) {
    background_.Go([this, trigger, result, pool](const base::Context&) {
      autoActivity("auto_select_connect_result", std::string(base::ToWire(trigger)), result, pool);
    });
  };
  o.prohibited = [this](const base::Error& err) { return prohibitedRecoveryError(err); };
  o.wrapError = [](const base::Error& err) { return wrapError(err); };
  o.diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); };
  autoRun_ = std::make_unique<AutoSelectRun>(std::move(o));
}

base::Result<ConnectResultOutput> App::ConnectAuto(const base::Context& ctx, const std::string& trigger) {
  return autoRun_->Connect(ctx, trigger);
}

base::Result<ConnectResultOutput> App::reportedAutoPool(const base::Context& ctx, AutoSelectTrigger trigger,
                                                        const std::string& pool) {
  base::Context c = ctx;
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
    auto result = autoRun_->Run(run, trigger, pool);
    if (userStarted && !result) (void)ladderAfterAutoFailure(run, epoch, result.error());
    if (funnelDone) funnelDone(run, result ? base::Error() : result.error());
    return result;
  });
}

// The checks before the run, and the snapshot it runs on.
base::Result<std::shared_ptr<const ServerSnapshot>> App::autoPoolPreflight(const base::Context& ctx,
                                                                           AutoSelectTrigger trigger) {
  if (base::Error e = sandboxPreflight(ctx)) return base::Fail(e);
  if (base::Error e = ensureBackgroundService(ctx)) return base::Fail(wrapError(e));
  if (detectOtherVPN(ctx)) return base::Fail(otherVPNConflict());
  if (base::Error e = apiClient_->gate().CheckNetwork(ctx)) return base::Fail(wrapError(e));
  if (base::Error e = connectionBlockedByConfig()) return base::Fail(e);
  if (auto s = session_->EnsureSession(ctx); !s) return base::Fail(wrapError(classifyConnectFailure(ctx, s.error())));
  auto fetched = serverSnapshotForRefresh(ctx, trigger != AutoSelectTrigger::kAutoReconnect, nullptr);
  if (!fetched) return base::Fail(wrapError(classifyConnectFailure(ctx, fetched.error())));
  return *fetched;
}

void App::autoCandidateConnected(const std::string& pool, const apirecords::AutoSelectCandidate& c, int64_t tried) {
  // The candidates passed over on the way are automatic switches.
  recordAutomaticSwitches(tried - 1);
  runs_->WithManualChoice([](ManualChoice& m) { m.failures = 0; });
  updateActiveConnection([&](ActiveConnection& a) {
    a.AutoPool = pool;
    if (!c.DisplayName.empty()) a.Name = c.DisplayName;
  });
}

base::Error App::connectBlockedByConfig() { return connectionBlockedByConfig(); }

bool App::ladderAfterAutoFailure(const base::Context&, uint64_t epoch, const base::Error& err) {
  const AppError e = mapError(err);
  if (e.Kind != "probe_failed" || e.OtherVPN || prohibitedRecoveryError(err)) return false;
  if (runs_->UserDisconnected() || epoch != runs_->Epoch()) return false;
  const auto snapshot = servers_->Published();
  if (!snapshot || !selection_->AutoAvailable(*snapshot)) return false;
  // The recovery ladder takes over at level S2 and retries on the plan's
  // pool on its schedule.
  ladder_->AutoFailure(ClampAutoSelectPlan(*snapshot->response.AutoSelect).Pool, epoch);
  return true;
}

}  // namespace tavro::desktop
