// Automatic selection: connects to the best node of the service's pool plan.
// The plan's candidates are pre-probed a batch at a time with plain TLS
// handshakes, then attempted one by one through the prepared-attempt road
// within the plan's budgets; failed nodes go to the failure memory, and a
// node the service says is gone makes the run restart on a refreshed plan.
#include "desktop/connect/auto_select_run.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/tunnel_attempts.h"

#include <chrono>

#include "access/policy.h"
#include "base/time.h"
#include "desktop/auto_select.h"
#include "desktop/session_hooks.h"

namespace tavro::desktop {

namespace {

using namespace std::chrono_literals;

// Takes an automatic run from its checks to its result. runAutoPool gets a snapshot, bounds its
// plan and opens a run; autoRunPasses then draws batches, and each attempt ends in a connection or
// in a verdict on how to go on. The run object carries the snapshot, the remaining and tried
// candidates and the time budget between the methods, while the progress record is what the
// interface sees. A run opened by beginAutoRun must be closed by endAutoRun, which stops its timer
// and releases its budget.
constexpr const char* kFreeSharedPool = "free_shared";
// How long the run itself waits for the daemon's clean-up; past this, followUpCleanup takes over
// with its own longer deadline.
constexpr base::Duration kCleanupSettleWait = 30s;

base::Duration millis(int64_t ms) { return std::chrono::milliseconds(ms); }

// The kinds after which no other candidate is tried.
bool endsRun(const AppError& e) {
  // These kinds concern the account, the app or the service as a whole rather than one node, so
  // the next candidate would meet the same answer.
  for (const char* k : {"maintenance", "access_denied", "forced_update", "traffic_exceeded", "upgrade_required",
                        "sandbox_permission", "device_limit_exceeded"}) {
    if (e.Kind == k) return true;
  }
  return false;
}

// The service says the node is gone: 404, or 503 "EXTERNAL_NODE_OFFLINE".
bool nodeGone(const base::Error& err) {
  const apirecords::APIError* a = base::As<apirecords::APIError>(err);
  // A 503 with another code does not count as gone, nor does an error that holds no APIError.
  return a && (a->StatusCode == 404 || (a->StatusCode == 503 && a->codeIs("EXTERNAL_NODE_OFFLINE")));
}

// The pointer leads into the snapshot, so it is valid only while that snapshot is held. Null means
// that the plan names a node the server list does not have.
const apirecords::GroupedServer* serverOf(const ServerSnapshot& snap, const std::string& nodeID) {
  for (const auto& s : snap.response.Servers) {
    if (access::NodeID(s) == nodeID) return &s;
  }
  return nullptr;
}

// Assigning this record replaces the old one whole: node, attempt, soft notice and counts fall
// back to their defaults unless set again.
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

base::Result<ConnectResultOutput> App::runAutoPool(const base::Context& ctx, AutoSelectTrigger trigger,
                                                   const std::string& pool) {
  auto fetched = autoPoolPreflight(ctx, trigger);
  if (!fetched) return base::Fail(fetched.error());
  std::shared_ptr<const ServerSnapshot> snap = *fetched;
  if (!autoAvailable(*snap)) return connectWithoutPlan(ctx, *snap, pool);
  // The bounds are applied to a copy, so the shared snapshot keeps the service's plan as it came.
  apirecords::AutoSelectPlan plan = ClampAutoSelectPlan(*snap->response.AutoSelect);
  // A caller that names a pool gets that pool or an error, not a silent move to another one; an
  // empty name accepts whatever the plan offers.
  if (!pool.empty() && pool != plan.Pool) {
    return base::Fail(autoSelectUnavailable("auto selection pool changed").AsError());
  }
  // Snapshot and plan move into the run, so from here on they may be read only through it.
  AutoSelectRun run(ctx, trigger, std::move(snap), std::move(plan));
  beginAutoRun(run);
  auto result = autoRunPasses(run);
  endAutoRun(run, result ? base::Error() : result.error());
  return result;
}

// The checks before the run, and the snapshot it runs on.
base::Result<std::shared_ptr<const ServerSnapshot>> App::autoPoolPreflight(const base::Context& ctx,
                                                                           AutoSelectTrigger trigger) {
  // The sandbox, the background service and other VPNs are checked before the session and the
  // server list, so such an obstacle is reported as itself and not as a failed request.
  if (base::Error e = sandboxPreflight(ctx)) return base::Fail(e);
  if (base::Error e = ensureBackgroundService(ctx)) return base::Fail(wrapError(e));
  if (detectOtherVPN(ctx)) return base::Fail(otherVPNConflict());
  if (base::Error e = apiClient_->gate().CheckNetwork(ctx)) return base::Fail(wrapError(e));
  if (base::Error e = connectBlockedByConfig()) return base::Fail(e);
  if (auto s = session_->EnsureSession(ctx); !s) return base::Fail(wrapError(classifyConnectFailure(ctx, s.error())));
  // A pick from the list or the failure prompt forces a refresh; an automatic reconnect does not.
  auto fetched = serverSnapshotForRefresh(ctx, trigger != AutoSelectTrigger::kAutoReconnect, nullptr);
  if (!fetched) return base::Fail(wrapError(classifyConnectFailure(ctx, fetched.error())));
  return *fetched;
}

// Without a usable plan the quick-connect node stands in, unless the run was
// asked for a pool.
base::Result<ConnectResultOutput> App::connectWithoutPlan(const base::Context& ctx, const ServerSnapshot& snap,
                                                          const std::string& pool) {
  if (!pool.empty()) return base::Fail(autoSelectUnavailable("auto selection pool unavailable").AsError());
  const auto quick = access::QuickConnect(snap.response.Servers, snap.access, snap.response.AutoConnect);
  // This connect runs without a budget, soft notice or pool mark, since beginAutoRun is not
  // reached.
  if (!quick.NodeID.empty()) return connectNodeForRun(ctx, quick.NodeID);
  return base::Fail(autoSelectUnavailable("auto selection unavailable").AsError());
}

void App::beginAutoRun(AutoSelectRun& run) {
  // The budget is a child of the caller's context, so it ends on the caller's cancellation as well
  // as on its own timeout.
  auto [budget, cancel] = base::WithTimeout(run.caller, millis(run.plan.TotalBudgetMs), *clock_);
  run.budget = budget;
  run.cancelBudget = cancel;
  // The same limit is kept on the steady clock so that autoRunTooLate can work out the time left;
  // a change of the wall clock, used for StartedAt below, does not move it.
  run.deadline = clock_->Steady() + millis(run.plan.TotalBudgetMs);
  run.remaining = run.plan.Candidates;
  const base::Time startedAt = base::Time::FromSys(clock_->Now());
  const bool switching = run.trigger == AutoSelectTrigger::kAutoReconnect;
  setProgress([&](ConnectProgressOutput& p) {
    p = autoRecord(run.plan.Pool, ConnectPhase::kConfiguring);
    p.Switching = switching;
    p.StartedAt = base::FormatRFC3339(startedAt);
  });
  // The notice just raises a flag and the run goes on. The callback captures the App and not the
  // run, whose lifetime is shorter.
  run.softNotice = clock_->AddTimer(clock_->Steady() + millis(run.plan.SoftNoticeMs), [this] {
    setProgress([](ConnectProgressOutput& p) { p.SoftNotice = true; });
  });
}

// The end of every run that got a budget; err: the run's error, empty on
// success.
void App::endAutoRun(AutoSelectRun& run, const base::Error& err) {
  // The timer is stopped before the record is cleared, so that a late notice does not mark a
  // record that no longer belongs to this run.
  clock_->StopTimer(run.softNotice);
  // Read before cancelBudget: afterwards the context would say cancelled for a plain failure too,
  // and the result below would be wrong.
  const base::Error budgetErr = run.budget.Err();
  run.cancelBudget();
  // An unfinished clean-up keeps its "connecting" record, which followUpCleanup later resolves.
  // Other errors clear the record, except a failed one, which stays for the interface to show.
  if (err && !base::Is(err, ErrTunnelCleanupIncomplete)) {
    setProgress([](ConnectProgressOutput& p) {
      if (p.Phase != ConnectPhase::kFailed) p = ConnectProgressOutput{};
    });
  }
  // A budget that ran out counts as "failed"; only a cancellation gives "cancelled".
  const std::string result = !err                                   ? "success"
                             : base::Is(budgetErr, base::ErrCanceled) ? "cancelled"
                                                                      : "failed";
  background_.Go([this, trigger = run.trigger, result, pool = run.plan.Pool](const base::Context&) {
    autoActivity("auto_select_connect_result", std::string(base::ToWire(trigger)), result, pool);
  });
}

base::Error App::autoRunCancelled() {
  setProgress([](ConnectProgressOutput& p) { p = ConnectProgressOutput{}; });
  return cancelledAppError().AsError();
}

// With a minimum of 5000 ms, 4 s left is too late and exactly 5 s is still enough.
bool App::autoRunTooLate(const AutoSelectRun& run) {
  return run.deadline - clock_->Steady() < millis(run.plan.MinRemainingToStartMs);
}

bool App::recentlyFailedNode(const std::string& nodeID) {
  return failureMemory_ && failureMemory_->IsRecent(nodeID);
}

base::Result<ConnectResultOutput> App::autoRunPasses(AutoSelectRun& run) {
  // The daemon must be idle before the first candidate is tried, since an attempt starts a tunnel
  // of its own.
  if (base::Error e = tunnelAttempts_->EnsureIdle(run.budget)) return base::Fail(wrapError(classifyConnectFailure(run.budget, e)));
  if (detectOtherVPN(run.budget)) return base::Fail(otherVPNConflict());
  // The session preparation of the attempt road is made once per attempt
  // there; the pool adds nothing of its own to it.
  while (!run.remaining.empty() && !run.budget.Done()) {
    if (autoRunTooLate(run)) break;
    const std::vector<apirecords::AutoSelectCandidate> batch = nextAutoBatch(run);
    // An empty batch means that what remained was tried already or failed recently, so another
    // pass would find nothing either.
    if (batch.empty()) break;
    if (auto end = autoRunBatch(run, batch)) return std::move(*end);
  }
  // A cancelled run leaves no failure on show, while a run out of time or candidates goes on to
  // the failed record with its count.
  if (base::Is(run.budget.Err(), base::ErrCanceled)) return base::Fail(autoRunCancelled());
  const auto count = static_cast<int64_t>(run.tried.size());
  setProgress([&](ConnectProgressOutput& p) {
    p = autoRecord(run.plan.Pool, ConnectPhase::kFailed);
    p.TriedNodes = count;
  });
  AppError e;
  e.Kind = "probe_failed";
  e.TriedNodes = count;
  e.Retryable = true;
  e.Message = run.plan.Pool == kFreeSharedPool ? "暂时无法连接免费线路，请稍后重试，或使用 VIP 线路。" : "暂时无法连接，请稍后重试。";
  return base::Fail(e.AsError());
}

// The next batch of the candidates not yet tried and not recently failed;
// the rest of them are left for the following passes.
std::vector<apirecords::AutoSelectCandidate> App::nextAutoBatch(AutoSelectRun& run) {
  std::vector<apirecords::AutoSelectCandidate> eligible;
  for (const auto& c : run.remaining) {
    if (!run.tried.count(c.NodeID) && !recentlyFailedNode(c.NodeID)) eligible.push_back(c);
  }
  const size_t n = AutoSelectBatchLength(eligible, run.plan.ParallelProbe.Count);
  // Candidates that were filtered out are dropped from the run, not put back. With five remaining,
  // one of them tried and one recently failed, three are eligible; a batch length of 2 returns two
  // and leaves one. The length must not exceed the eligible count.
  run.remaining.assign(eligible.begin() + static_cast<long>(n), eligible.end());
  eligible.resize(n);
  return eligible;
}

// An empty optional tells autoRunPasses to go on with another batch; a value, success or error,
// ends the run.
std::optional<base::Result<ConnectResultOutput>> App::autoRunBatch(AutoSelectRun& run,
                                                                   const std::vector<apirecords::AutoSelectCandidate>& batch) {
  for (const auto& c : probeBatch(run.budget, batch, millis(run.plan.ParallelProbe.TimeoutMs))) {
    // An attempt can use up much of the budget, so the time is checked again before each candidate
    // and not just once per batch.
    if (run.budget.Done() || autoRunTooLate(run)) break;
    if (run.tried.count(c.NodeID) || recentlyFailedNode(c.NodeID)) continue;
    const apirecords::GroupedServer* server = serverOf(*run.snap, c.NodeID);
    if (!server) continue;
    // Free shared nodes belong to the free shared pool alone and others stay out of it: a free
    // shared node in another pool compares true with false and is skipped.
    if ((access::CategoryOf(*server) == access::Category::kFreeShared) != (run.plan.Pool == kFreeSharedPool)) continue;
    // A refused authorization ends the whole run instead of skipping the node.
    if (base::Error e = authorizeNode(run.budget, *run.snap, *server)) return base::Fail(e);

    auto attempt = attemptAutoCandidate(run, c, *server);
    if (attempt) return autoCandidateConnected(run, c, std::move(*attempt));
    const AutoCandidateFailure next = afterAutoCandidateFailure(run, c, attempt.error());
    if (next.end) return base::Fail(next.end);
    // The run now holds another snapshot and other candidates, so the rest of this batch belongs
    // to the replaced plan and is left.
    if (next.newPlan) break;
  }
  return std::nullopt;
}

base::Result<ConnectResultOutput> App::attemptAutoCandidate(AutoSelectRun& run, const apirecords::AutoSelectCandidate& c,
                                                            const apirecords::GroupedServer& server) {
  // The node is entered before its attempt, so the count includes the one under way and a failed
  // node is not picked again.
  run.tried.insert(c.NodeID);
  const auto count = static_cast<int64_t>(run.tried.size());
  setProgress([&](ConnectProgressOutput& p) {
    p.Phase = ConnectPhase::kConfiguring;
    p.NodeID = c.NodeID;
    p.NodeName = c.DisplayName;
    p.Attempt = count;
    p.TriedNodes = count;
  });
  // The attempt runs under the budget and has its own timeout besides. `count > 1` tells the road
  // that this is not the first node of the run.
  return road_->Prepared(base::WithValue(run.budget, autoSelectModeKey, true), *run.snap, count > 1,
                         millis(run.plan.PerAttemptTimeoutMs), server);
}

// If the third node connects, the count is 3: two automatic switches are recorded, Switched is
// true and TriedNodes is 3.
ConnectResultOutput App::autoCandidateConnected(const AutoSelectRun& run, const apirecords::AutoSelectCandidate& c,
                                                ConnectResultOutput out) {
  const auto count = static_cast<int64_t>(run.tried.size());
  // The candidates passed over on the way are automatic switches.
  recordAutomaticSwitches(count - 1);
  runs_->WithManualChoice([](ManualChoice& m) { m.failures = 0; });
  updateActiveConnection([&](ActiveConnection& a) {
    a.AutoPool = run.plan.Pool;
    // The plan's name replaces the one on the record only if it has one, so an empty name does not
    // erase it.
    if (!c.DisplayName.empty()) a.Name = c.DisplayName;
  });
  setProgress([&](ConnectProgressOutput& p) { p = autoRecord(run.plan.Pool, ConnectPhase::kIdle); });
  out.Switched = count > 1;
  out.TriedNodes = count;
  return out;
}

// A verdict with an error ends the run, an empty one moves to the next candidate, and one with
// newPlan set leaves the batch. The order of the checks matters: clean-up and cancellation come
// before the error is judged as the node's own.
AutoCandidateFailure App::afterAutoCandidateFailure(AutoSelectRun& run, const apirecords::AutoSelectCandidate& c,
                                                    const base::Error& e) {
  if (base::Is(e, ErrTunnelCleanupIncomplete)) {
    setProgress([](ConnectProgressOutput& p) { p.Phase = ConnectPhase::kConnecting; });
    // No other tunnel is started until the daemon has settled; if it does not in time, the run
    // ends and the follow-up keeps watching.
    if (!tunnelAttempts_->CleanupSettled(run.budget, kCleanupSettleWait)) {
      followUpCleanup(run.plan.Pool, static_cast<int64_t>(run.tried.size()));
      return {e};
    }
    writeDiagnosticLog("connect cleanup settled after budget; trying next candidate");
    return {};
  }
  if (base::Is(run.budget.Err(), base::ErrCanceled) && !prohibitedRecoveryError(e)) return {autoRunCancelled()};
  if (run.caller.Done() || IsControlPlaneUnreachable(e)) return {wrapError(e)};
  const AppError shown = mapError(e);
  if (endsRun(shown)) return {shown.AsError()};
  // A cancelled or timed-out attempt does not prove the node bad, so it is kept out of the failure
  // memory.
  if (!base::Is(e, base::ErrCanceled) && !base::Is(e, base::ErrDeadlineExceeded) && failureMemory_) {
    failureMemory_->Record(c.NodeID);
  }
  if (!nodeGone(e)) return {};
  auto refreshed = serverSnapshotForRefresh(run.budget, true, nullptr);
  // The new plan is taken only if it is usable and for the same pool; otherwise the run goes on
  // with its old candidates.
  if (refreshed && autoAvailable(**refreshed) && (*refreshed)->response.AutoSelect->Pool == run.plan.Pool) {
    run.snap = *refreshed;
    // The passes start afresh on the new candidates; the budget, the tried
    // nodes and the failure memory carry over.
    run.remaining = ClampAutoSelectPlan(*run.snap->response.AutoSelect).Candidates;
    return {{}, true};
  }
  return {};
}

// The run is over by the time this task works, so the pool and the count are copied into it.
void App::followUpCleanup(const std::string& pool, int64_t triedNodes) {
  runs_->RunControlTask(kAutoCleanupFollowUp, [this, pool, triedNodes](const base::Context& ctx) {
    // Settled or given up: the progress must not stay "connecting" while the
    // daemon is idle (or the clean-up is beyond this run).
    (void)tunnelAttempts_->CleanupSettled(ctx, kAutoCleanupFollowUp);
    if (ctx.Done() && base::Is(ctx.Err(), base::ErrCanceled)) return;  // shutdown
    setProgress([&](ConnectProgressOutput& p) {
      // Another connect may have written the record meanwhile; just an automatic one still waiting
      // at kConnecting is turned into a failure.
      if (!p.AutoSelect || p.Phase != ConnectPhase::kConnecting) return;
      p = autoRecord(pool, ConnectPhase::kFailed);
      p.TriedNodes = triedNodes;
    });
  });
}

}  // namespace tavro::desktop
