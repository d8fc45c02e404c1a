// Automatic selection: connects to the best node of the service's pool plan.
// The plan's candidates are pre-probed a batch at a time with plain TLS
// handshakes, then attempted one by one through the prepared-attempt road
// within the plan's budgets; failed nodes go to the failure memory, and a
// node the service says is gone makes the run restart on a refreshed plan.
#include <chrono>
#include <set>

#include "access/policy.h"
#include "appconfig/app_version.h"
#include "appconfig/manager.h"
#include "base/time.h"
#include "desktop/app.h"
#include "desktop/auto_select.h"
#include "desktop/session_hooks.h"
#include "netintel/network_classify.h"

namespace tavro::desktop {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFreeSharedPool = "free_shared";
constexpr base::Duration kCleanupSettleWait = 30s;

AppError unavailable(const std::string& message) {
  AppError e;
  e.Kind = "service_unavailable";
  e.Message = message;
  return e;
}

base::Duration millis(int64_t ms) { return std::chrono::milliseconds(ms); }

// The kinds after which no other candidate is tried.
bool endsRun(const AppError& e) {
  for (const char* k : {"maintenance", "access_denied", "forced_update", "traffic_exceeded", "upgrade_required",
                        "sandbox_permission", "device_limit_exceeded"}) {
    if (e.Kind == k) return true;
  }
  return false;
}

// The service says the node is gone: 404, or 503 "EXTERNAL_NODE_OFFLINE".
bool nodeGone(const base::Error& err) {
  const api::APIError* a = base::As<api::APIError>(err);
  return a && (a->StatusCode == 404 || (a->StatusCode == 503 && a->codeIs("EXTERNAL_NODE_OFFLINE")));
}

const api::GroupedServer* serverOf(const ServerSnapshot& snap, const std::string& nodeID) {
  for (const auto& s : snap.response.Servers) {
    if (access::NodeID(s) == nodeID) return &s;
  }
  return nullptr;
}

ConnectProgressOutput autoRecord(const std::string& pool, ConnectPhase phase) {
  ConnectProgressOutput p;
  p.AutoSelect = true;
  p.Pool = pool;
  p.Phase = phase;
  return p;
}

}  // namespace

base::Result<ConnectResultOutput> App::ConnectAuto(const base::Context& ctx, const std::string& trigger) {
  if (trigger == "auto_reconnect" && userDisconnected()) return base::Fail(unavailable("user disconnected").AsError());
  base::Context c = ctx;
  if (trigger == "list") c = api::WithNetworkTrigger(ctx, "user_connect");
  std::string pool;
  if (trigger == "auto_reconnect") {
    auto active = currentActiveConnection();
    if (!active || active->AutoPool.empty()) {
      return base::Fail(unavailable("automatic reconnect requires original pool").AsError());
    }
    pool = active->AutoPool;
  }
  if (!reportingConnectRecord(c)) c = beginReportingConnect(c, "auto_select");
  auto r = connectAutoPool(c, trigger, pool);
  if (!r) reportingConnectFailedContext(c, r.error());
  return r;
}

base::Result<ConnectResultOutput> App::connectAutoPool(const base::Context& ctx, const std::string& trigger,
                                                       const std::string& pool) {
  const bool userStarted = trigger != "auto_reconnect";
  return inConnectRun(ctx, userStarted, [&](const base::Context& run, uint64_t epoch) {
    // An automatic reconnect is never the installation's first attempt.
    std::function<void(const base::Context&, const base::Error&)> funnelDone;
    if (trigger != "auto_reconnect") funnelDone = funnelConnectBegin();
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

std::vector<api::AutoSelectCandidate> App::probeBatch(const base::Context& ctx,
                                                      const std::vector<api::AutoSelectCandidate>& batch,
                                                      base::Duration timeout) {
  const PreProbe probe = preprobe_ ? preprobe_ : PreProbe(DirectTLSProbe);
  return ProbeBatch(ctx, batch, timeout, *clock_, background_, probe);
}

base::Error App::connectBlockedByConfig() { return connectionBlockedByConfig(); }

base::Result<ConnectResultOutput> App::runAutoPool(const base::Context& ctx, const std::string& requestedTrigger,
                                                   const std::string& pool) {
  if (base::Error e = sandboxPreflight(ctx)) return base::Fail(e);
  if (base::Error e = ensureBackgroundService(ctx)) return base::Fail(wrapError(e));
  const std::string trigger =
      requestedTrigger == "failure_prompt" || requestedTrigger == "auto_reconnect" ? requestedTrigger : "list";
  if (detectOtherVPN(ctx)) return base::Fail(otherVPNConflict());
  if (base::Error e = apiClient_->gate().CheckNetwork(ctx)) return base::Fail(wrapError(e));
  if (base::Error e = connectBlockedByConfig()) return base::Fail(e);
  if (auto s = session_->EnsureSession(ctx); !s) return base::Fail(wrapError(classifyConnectFailure(ctx, s.error())));
  auto fetched = serverSnapshotForRefresh(ctx, trigger != "auto_reconnect", nullptr);
  if (!fetched) return base::Fail(wrapError(classifyConnectFailure(ctx, fetched.error())));
  std::shared_ptr<const ServerSnapshot> snap = *fetched;

  if (!autoAvailable(*snap)) {
    if (!pool.empty()) return base::Fail(unavailable("auto selection pool unavailable").AsError());
    const auto quick = access::QuickConnect(snap->response.Servers, snap->access, snap->response.AutoConnect);
    if (!quick.NodeID.empty()) return connectNode(ctx, quick.NodeID);
    return base::Fail(unavailable("auto selection unavailable").AsError());
  }
  const api::AutoSelectPlan plan = ClampAutoSelectPlan(*snap->response.AutoSelect);
  if (!pool.empty() && pool != plan.Pool) return base::Fail(unavailable("auto selection pool changed").AsError());

  // Budget of the whole run, on the App's clock.
  auto budgeted = base::WithTimeout(ctx, millis(plan.TotalBudgetMs), *clock_);
  const base::Context& budget = budgeted.first;
  const base::CancelFunc cancelBudget = budgeted.second;
  const base::SteadyTime deadline = clock_->Steady() + millis(plan.TotalBudgetMs);
  const base::Time startedAt = base::Time::FromSys(clock_->Now());
  const bool switching = trigger == "auto_reconnect";
  setProgress([&](ConnectProgressOutput& p) {
    p = autoRecord(plan.Pool, ConnectPhase::kConfiguring);
    p.Switching = switching;
    p.StartedAt = base::FormatRFC3339(startedAt);
  });
  const uint64_t softNotice = clock_->AddTimer(clock_->Steady() + millis(plan.SoftNoticeMs), [this] {
    setProgress([](ConnectProgressOutput& p) { p.SoftNotice = true; });
  });

  // The end of every run that got a budget.
  base::Error runErr;
  struct EndOfRun {
    std::function<void()> fn;
    ~EndOfRun() { fn(); }
  } endOfRun{[&] {
    clock_->StopTimer(softNotice);
    const base::Error budgetErr = budget.Err();
    cancelBudget();
    if (runErr && !base::Is(runErr, ErrTunnelCleanupIncomplete)) {
      setProgress([](ConnectProgressOutput& p) {
        if (p.Phase != ConnectPhase::kFailed) p = ConnectProgressOutput{};
      });
    }
    const std::string result = !runErr                                  ? "success"
                               : base::Is(budgetErr, base::ErrCanceled) ? "cancelled"
                                                                        : "failed";
    background_.Go([this, trigger, result, pool = plan.Pool](const base::Context&) {
      autoActivity("auto_select_connect_result", trigger, result, pool);
    });
  }};
  auto fail = [&](const base::Error& e) -> base::Result<ConnectResultOutput> {
    runErr = e;
    return base::Fail(e);
  };
  auto cancelled = [&]() -> base::Result<ConnectResultOutput> {
    setProgress([](ConnectProgressOutput& p) { p = ConnectProgressOutput{}; });
    return fail(cancelledAppError().AsError());
  };

  if (base::Error e = ensureTunnelIdle(budget)) return fail(wrapError(classifyConnectFailure(budget, e)));
  if (detectOtherVPN(budget)) return fail(otherVPNConflict());
  // The session preparation of the attempt road is made once per attempt
  // there; the pool adds nothing of its own to it.

  const base::Duration minToStart = millis(plan.MinRemainingToStartMs);
  auto tooLate = [&] { return deadline - clock_->Steady() < minToStart; };
  auto recentlyFailed = [&](const std::string& id) { return failureMemory_ && failureMemory_->IsRecent(id); };
  std::set<std::string> tried;
  std::vector<api::AutoSelectCandidate> remaining = plan.Candidates;

  while (!remaining.empty() && !budget.Done()) {
    if (tooLate()) break;
    std::vector<api::AutoSelectCandidate> eligible;
    for (const auto& c : remaining) {
      if (!tried.count(c.NodeID) && !recentlyFailed(c.NodeID)) eligible.push_back(c);
    }
    if (eligible.empty()) break;
    const size_t n = AutoSelectBatchLength(eligible, plan.ParallelProbe.Count);
    const std::vector<api::AutoSelectCandidate> batch(eligible.begin(), eligible.begin() + static_cast<long>(n));
    remaining.assign(eligible.begin() + static_cast<long>(n), eligible.end());

    for (const auto& c : probeBatch(budget, batch, millis(plan.ParallelProbe.TimeoutMs))) {
      if (budget.Done() || tooLate()) break;
      if (tried.count(c.NodeID) || recentlyFailed(c.NodeID)) continue;
      const api::GroupedServer* server = serverOf(*snap, c.NodeID);
      if (!server) continue;
      if ((access::CategoryOf(*server) == access::Category::kFreeShared) != (plan.Pool == kFreeSharedPool)) continue;
      if (base::Error e = authorizeNode(budget, *snap, *server)) return fail(e);

      tried.insert(c.NodeID);
      const auto count = static_cast<int64_t>(tried.size());
      setProgress([&](ConnectProgressOutput& p) {
        p.Phase = ConnectPhase::kConfiguring;
        p.NodeID = c.NodeID;
        p.NodeName = c.DisplayName;
        p.Attempt = count;
        p.TriedNodes = count;
      });
      auto attempt = connectPrepared(base::WithValue(budget, autoSelectModeKey, true), *snap, count > 1,
                                     millis(plan.PerAttemptTimeoutMs), *server);
      if (attempt) {
        // The candidates passed over on the way are automatic switches.
        recordAutomaticSwitches(static_cast<int64_t>(count) - 1);
        {
          std::lock_guard lock(connectRun_.mu);
          connectRun_.manualFailures = 0;
        }
        updateActiveConnection([&](ActiveConnection& a) {
          a.AutoPool = plan.Pool;
          if (!c.DisplayName.empty()) a.Name = c.DisplayName;
        });
        setProgress([&](ConnectProgressOutput& p) { p = autoRecord(plan.Pool, ConnectPhase::kIdle); });
        attempt->Switched = count > 1;
        attempt->TriedNodes = count;
        return *attempt;
      }

      const base::Error e = attempt.error();
      if (base::Is(e, ErrTunnelCleanupIncomplete)) {
        setProgress([](ConnectProgressOutput& p) { p.Phase = ConnectPhase::kConnecting; });
        if (!serviceCleanupSettled(budget, kCleanupSettleWait)) {
          followUpCleanup(plan.Pool, count);
          return fail(e);
        }
        writeDiagnosticLog("connect cleanup settled after budget; trying next candidate");
        continue;
      }
      if (base::Is(budget.Err(), base::ErrCanceled) && !prohibitedRecoveryError(e)) return cancelled();
      if (ctx.Done() || IsControlPlaneUnreachable(e)) return fail(wrapError(e));
      const AppError shown = mapError(e);
      if (endsRun(shown)) return fail(shown.AsError());
      if (!base::Is(e, base::ErrCanceled) && !base::Is(e, base::ErrDeadlineExceeded) && failureMemory_) {
        failureMemory_->Record(c.NodeID);
      }
      if (nodeGone(e)) {
        auto refreshed = serverSnapshotForRefresh(budget, true, nullptr);
        if (refreshed && autoAvailable(**refreshed) && (*refreshed)->response.AutoSelect->Pool == plan.Pool) {
          snap = *refreshed;
          // The passes start afresh on the new candidates; the budget, the
          // tried nodes and the failure memory carry over.
          remaining = ClampAutoSelectPlan(*snap->response.AutoSelect).Candidates;
          break;
        }
      }
    }
  }

  if (base::Is(budget.Err(), base::ErrCanceled)) return cancelled();
  const auto count = static_cast<int64_t>(tried.size());
  setProgress([&](ConnectProgressOutput& p) {
    p = autoRecord(plan.Pool, ConnectPhase::kFailed);
    p.TriedNodes = count;
  });
  AppError e;
  e.Kind = "probe_failed";
  e.TriedNodes = count;
  e.Retryable = true;
  e.Message = plan.Pool == kFreeSharedPool ? "暂时无法连接免费线路，请稍后重试，或使用 VIP 线路。" : "暂时无法连接，请稍后重试。";
  return fail(e.AsError());
}

void App::followUpCleanup(const std::string& pool, int64_t triedNodes) {
  runControlTaskFor(kAutoCleanupFollowUp, [this, pool, triedNodes](const base::Context& ctx) {
    // Settled or given up: the progress must not stay "connecting" while the
    // daemon is idle (or the clean-up is beyond this run).
    (void)serviceCleanupSettled(ctx, kAutoCleanupFollowUp);
    if (ctx.Done() && base::Is(ctx.Err(), base::ErrCanceled)) return;  // shutdown
    setProgress([&](ConnectProgressOutput& p) {
      if (!p.AutoSelect || p.Phase != ConnectPhase::kConnecting) return;
      p = autoRecord(pool, ConnectPhase::kFailed);
      p.TriedNodes = triedNodes;
    });
  });
}

}  // namespace tavro::desktop
