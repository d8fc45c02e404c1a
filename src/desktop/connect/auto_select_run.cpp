#include "desktop/connect/auto_select_run.h"

#include <chrono>

#include "access/policy.h"
#include "base/time.h"
#include "desktop/auto_select.h"
#include "apirecords/errors.h"
#include "desktop/connect_failure.h"
#include "netintel/network_classify.h"

namespace tavro::desktop {

namespace {

using namespace std::chrono_literals;

constexpr const char* kFreeSharedPool = "free_shared";
constexpr base::Duration kCleanupSettleWait = 30s;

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
  const apirecords::APIError* a = base::As<apirecords::APIError>(err);
  return a && (a->StatusCode == 404 || (a->StatusCode == 503 && a->codeIs("EXTERNAL_NODE_OFFLINE")));
}

const apirecords::GroupedServer* serverOf(const ServerSnapshot& snap, const std::string& nodeID) {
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

AppError autoSelectUnavailable(const std::string& message) {
  AppError e;
  e.Kind = "service_unavailable";
  e.Message = message;
  return e;
}

AutoSelectRun::AutoSelectRun(AutoSelectRunOptions opts) : opts_(std::move(opts)) {}

void AutoSelectRun::progress(const std::function<void(ConnectProgressOutput&)>& mutate) const {
  if (opts_.setProgress) opts_.setProgress(mutate);
}

base::Error AutoSelectRun::wrap(const base::Error& err) const { return opts_.wrapError ? opts_.wrapError(err) : err; }

base::Result<ConnectResultOutput> AutoSelectRun::Connect(const base::Context& ctx, const std::string& triggerText) {
  const std::optional<AutoSelectTrigger> named = base::FromWire<AutoSelectTrigger>(triggerText);
  const AutoSelectTrigger trigger = named.value_or(AutoSelectTrigger::kList);
  const bool reconnect = trigger == AutoSelectTrigger::kAutoReconnect;
  if (reconnect && opts_.userDisconnected && opts_.userDisconnected()) {
    return base::Fail(autoSelectUnavailable("user disconnected").AsError());
  }
  const std::string pool = reconnect && opts_.activePool ? opts_.activePool() : "";
  if (reconnect && pool.empty()) {
    return base::Fail(autoSelectUnavailable("automatic reconnect requires original pool").AsError());
  }
  if (!opts_.framed) return base::Fail(autoSelectUnavailable("auto selection unavailable").AsError());
  if (named == AutoSelectTrigger::kList) return opts_.framed(netintel::WithNetworkTrigger(ctx, "user_connect"), trigger, pool);
  return opts_.framed(ctx, trigger, pool);
}

base::Result<ConnectResultOutput> AutoSelectRun::Run(const base::Context& ctx, AutoSelectTrigger trigger,
                                                     const std::string& pool) {
  if (!opts_.preflight) return base::Fail(autoSelectUnavailable("auto selection unavailable").AsError());
  auto fetched = opts_.preflight(ctx, trigger);
  if (!fetched) return base::Fail(fetched.error());
  std::shared_ptr<const ServerSnapshot> snap = *fetched;
  if (!opts_.autoAvailable || !opts_.autoAvailable(*snap)) return withoutPlan(ctx, *snap, pool);
  apirecords::AutoSelectPlan plan = ClampAutoSelectPlan(*snap->response.AutoSelect);
  if (!pool.empty() && pool != plan.Pool) {
    return base::Fail(autoSelectUnavailable("auto selection pool changed").AsError());
  }
  State run(ctx, trigger, std::move(snap), std::move(plan));
  begin(run);
  auto result = passes(run);
  end(run, result ? base::Error() : result.error());
  return result;
}

// Without a usable plan the quick-connect node stands in, unless the run was
// asked for a pool.
base::Result<ConnectResultOutput> AutoSelectRun::withoutPlan(const base::Context& ctx, const ServerSnapshot& snap,
                                                             const std::string& pool) {
  if (!pool.empty()) return base::Fail(autoSelectUnavailable("auto selection pool unavailable").AsError());
  const auto quick = access::QuickConnect(snap.response.Servers, snap.access, snap.response.AutoConnect);
  if (!quick.NodeID.empty() && opts_.connectNode) return opts_.connectNode(ctx, quick.NodeID);
  return base::Fail(autoSelectUnavailable("auto selection unavailable").AsError());
}

void AutoSelectRun::begin(State& run) {
  base::Clock& clock = *opts_.clock;
  auto [budget, cancel] = base::WithTimeout(run.caller, millis(run.plan.TotalBudgetMs), clock);
  run.budget = budget;
  run.cancelBudget = cancel;
  run.deadline = clock.Steady() + millis(run.plan.TotalBudgetMs);
  run.remaining = run.plan.Candidates;
  const base::Time startedAt = base::Time::FromSys(clock.Now());
  const bool switching = run.trigger == AutoSelectTrigger::kAutoReconnect;
  progress([&](ConnectProgressOutput& p) {
    p = autoRecord(run.plan.Pool, ConnectPhase::kConfiguring);
    p.Switching = switching;
    p.StartedAt = base::FormatRFC3339(startedAt);
  });
  run.softNotice = clock.AddTimer(clock.Steady() + millis(run.plan.SoftNoticeMs), [this] {
    progress([](ConnectProgressOutput& p) { p.SoftNotice = true; });
  });
}

// The end of every run that got a budget; err: the run's error, empty on
// success.
void AutoSelectRun::end(State& run, const base::Error& err) {
  opts_.clock->StopTimer(run.softNotice);
  const base::Error budgetErr = run.budget.Err();
  run.cancelBudget();
  if (err && !base::Is(err, ErrTunnelCleanupIncomplete)) {
    progress([](ConnectProgressOutput& p) {
      if (p.Phase != ConnectPhase::kFailed) p = ConnectProgressOutput{};
    });
  }
  const std::string result = !err                                   ? "success"
                             : base::Is(budgetErr, base::ErrCanceled) ? "cancelled"
                                                                      : "failed";
  if (opts_.runResult) opts_.runResult(run.trigger, result, run.plan.Pool);
}

base::Error AutoSelectRun::cancelled() {
  progress([](ConnectProgressOutput& p) { p = ConnectProgressOutput{}; });
  return cancelledAppError().AsError();
}

bool AutoSelectRun::tooLate(const State& run) const {
  return run.deadline - opts_.clock->Steady() < millis(run.plan.MinRemainingToStartMs);
}

bool AutoSelectRun::recentlyFailed(const std::string& nodeID) const {
  return opts_.recentlyFailed && opts_.recentlyFailed(nodeID);
}

base::Result<ConnectResultOutput> AutoSelectRun::passes(State& run) {
  if (opts_.ready) {
    if (base::Error e = opts_.ready(run.budget)) return base::Fail(e);
  }
  // The session preparation of the attempt road is made once per attempt
  // there; the pool adds nothing of its own to it.
  while (!run.remaining.empty() && !run.budget.Done()) {
    if (tooLate(run)) break;
    const AutoCandidates next = nextBatch(run);
    if (next.empty()) break;
    if (auto ended = batch(run, next)) return std::move(*ended);
  }
  if (base::Is(run.budget.Err(), base::ErrCanceled)) return base::Fail(cancelled());
  return base::Fail(exhausted(run));
}

// Every candidate was tried or the budget ran out.
base::Error AutoSelectRun::exhausted(const State& run) {
  const auto count = static_cast<int64_t>(run.tried.size());
  progress([&](ConnectProgressOutput& p) {
    p = autoRecord(run.plan.Pool, ConnectPhase::kFailed);
    p.TriedNodes = count;
  });
  AppError e;
  e.Kind = "probe_failed";
  e.TriedNodes = count;
  e.Retryable = true;
  e.Message = run.plan.Pool == kFreeSharedPool ? "暂时无法连接免费线路，请稍后重试，或使用 VIP 线路。" : "暂时无法连接，请稍后重试。";
  return e.AsError();
}

// The next batch of the candidates not yet tried and not recently failed;
// the rest of them are left for the following passes.
AutoCandidates AutoSelectRun::nextBatch(State& run) {
  AutoCandidates eligible;
  for (const auto& c : run.remaining) {
    if (!run.tried.count(c.NodeID) && !recentlyFailed(c.NodeID)) eligible.push_back(c);
  }
  const size_t n = AutoSelectBatchLength(eligible, run.plan.ParallelProbe.Count);
  run.remaining.assign(eligible.begin() + static_cast<long>(n), eligible.end());
  eligible.resize(n);
  return eligible;
}

std::optional<base::Result<ConnectResultOutput>> AutoSelectRun::batch(State& run, const AutoCandidates& candidates) {
  const base::Duration timeout = millis(run.plan.ParallelProbe.TimeoutMs);
  const AutoCandidates ordered = opts_.probe ? opts_.probe(run.budget, candidates, timeout) : candidates;
  for (const auto& c : ordered) {
    if (run.budget.Done() || tooLate(run)) break;
    if (run.tried.count(c.NodeID) || recentlyFailed(c.NodeID)) continue;
    const apirecords::GroupedServer* server = serverOf(*run.snap, c.NodeID);
    if (!server) continue;
    if ((access::CategoryOf(*server) == access::Category::kFreeShared) != (run.plan.Pool == kFreeSharedPool)) continue;
    if (opts_.authorize) {
      if (base::Error e = opts_.authorize(run.budget, *run.snap, *server)) return base::Fail(e);
    }
    auto tried = attempt(run, c, *server);
    if (tried) return connected(run, c, std::move(*tried));
    const Next next = afterFailure(run, c, tried.error());
    if (next.end) return base::Fail(next.end);
    if (next.newPlan) break;
  }
  return std::nullopt;
}

base::Result<ConnectResultOutput> AutoSelectRun::attempt(State& run, const apirecords::AutoSelectCandidate& c,
                                                         const apirecords::GroupedServer& server) {
  run.tried.insert(c.NodeID);
  const auto count = static_cast<int64_t>(run.tried.size());
  progress([&](ConnectProgressOutput& p) {
    p.Phase = ConnectPhase::kConfiguring;
    p.NodeID = c.NodeID;
    p.NodeName = c.DisplayName;
    p.Attempt = count;
    p.TriedNodes = count;
  });
  if (!opts_.attempt) return base::Fail(autoSelectUnavailable("auto selection unavailable").AsError());
  return opts_.attempt(base::WithValue(run.budget, autoSelectModeKey, true), *run.snap, count > 1,
                       millis(run.plan.PerAttemptTimeoutMs), server);
}

ConnectResultOutput AutoSelectRun::connected(const State& run, const apirecords::AutoSelectCandidate& c,
                                             ConnectResultOutput out) {
  const auto count = static_cast<int64_t>(run.tried.size());
  if (opts_.connected) opts_.connected(run.plan.Pool, c, count);
  progress([&](ConnectProgressOutput& p) { p = autoRecord(run.plan.Pool, ConnectPhase::kIdle); });
  out.Switched = count > 1;
  out.TriedNodes = count;
  return out;
}

AutoSelectRun::Next AutoSelectRun::afterCleanupIncomplete(State& run, const base::Error& e) {
  progress([](ConnectProgressOutput& p) { p.Phase = ConnectPhase::kConnecting; });
  if (!opts_.cleanupSettled || !opts_.cleanupSettled(run.budget, kCleanupSettleWait)) {
    followUpCleanup(run.plan.Pool, static_cast<int64_t>(run.tried.size()));
    return {e};
  }
  if (opts_.diagnosticLog) opts_.diagnosticLog("connect cleanup settled after budget; trying next candidate");
  return {};
}

AutoSelectRun::Next AutoSelectRun::afterFailure(State& run, const apirecords::AutoSelectCandidate& c,
                                                const base::Error& e) {
  if (base::Is(e, ErrTunnelCleanupIncomplete)) return afterCleanupIncomplete(run, e);
  const bool prohibited = opts_.prohibited && opts_.prohibited(e);
  if (base::Is(run.budget.Err(), base::ErrCanceled) && !prohibited) return {cancelled()};
  if (run.caller.Done() || IsControlPlaneUnreachable(e)) return {wrap(e)};
  const AppError shown = mapError(e);
  if (endsRun(shown)) return {shown.AsError()};
  if (!base::Is(e, base::ErrCanceled) && !base::Is(e, base::ErrDeadlineExceeded) && opts_.recordFailure) {
    opts_.recordFailure(c.NodeID);
  }
  if (!nodeGone(e) || !opts_.refresh) return {};
  auto refreshed = opts_.refresh(run.budget);
  if (refreshed && opts_.autoAvailable && opts_.autoAvailable(**refreshed) &&
      (*refreshed)->response.AutoSelect->Pool == run.plan.Pool) {
    run.snap = *refreshed;
    // The passes start afresh on the new candidates; the budget, the tried
    // nodes and the failure memory carry over.
    run.remaining = ClampAutoSelectPlan(*run.snap->response.AutoSelect).Candidates;
    return {{}, true};
  }
  return {};
}

void AutoSelectRun::followUpCleanup(const std::string& pool, int64_t triedNodes) {
  if (!opts_.controlTask) return;
  opts_.controlTask(kAutoCleanupFollowUp, [this, pool, triedNodes](const base::Context& ctx) {
    // Settled or given up: the progress must not stay "connecting" while the
    // daemon is idle (or the clean-up is beyond this run).
    if (opts_.cleanupSettled) (void)opts_.cleanupSettled(ctx, kAutoCleanupFollowUp);
    if (ctx.Done() && base::Is(ctx.Err(), base::ErrCanceled)) return;  // shutdown
    progress([&](ConnectProgressOutput& p) {
      if (!p.AutoSelect || p.Phase != ConnectPhase::kConnecting) return;
      p = autoRecord(pool, ConnectPhase::kFailed);
      p.TriedNodes = triedNodes;
    });
  });
}

}  // namespace tavro::desktop
