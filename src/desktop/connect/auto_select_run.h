// AutoSelectRun: automatic selection over the service's pool plan. The
// plan's candidates are pre-probed a batch at a time, then attempted one by
// one through the prepared-attempt road within the plan's budgets; failed
// nodes go to the failure memory, and a node the service says is gone makes
// the run start its passes again on a refreshed plan.
//
// Locks: none of its own; each run keeps its state on its own stack. The
// caller holds the run frame (the connect-run lock and a connection run)
// across Run; the hooks take the locks their owners name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apirecords/records_servers.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/app_error.h"
#include "desktop/connect/auto_select_mode.h"
#include "desktop/connect_records.h"
#include "desktop/records/connection_records.h"
#include "desktop/servers/server_snapshot.h"

namespace tavro::desktop {

using AutoCandidates = std::vector<apirecords::AutoSelectCandidate>;

struct AutoSelectRunOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // ---- The request.
  // The user's intent to stay disconnected, and the pool of the active
  // connection (empty: none or a manual one).
  std::function<bool()> userDisconnected;
  std::function<std::string()> activePool;
  // The run inside its frame (the connect report, the connect-run lock, the
  // connection run and the hand-over of a failure); pool empty: the plan's.
  std::function<base::Result<ConnectResultOutput>(const base::Context&, AutoSelectTrigger, const std::string& pool)>
      framed;
  // ---- The run.
  // The checks before a run and the snapshot it runs on (the page's errors).
  std::function<base::Result<std::shared_ptr<const ServerSnapshot>>(const base::Context&, AutoSelectTrigger)> preflight;
  // Automatic selection is usable on the snapshot.
  std::function<bool(const ServerSnapshot&)> autoAvailable;
  // Without a usable plan: a connect to the quick-connect node.
  std::function<base::Result<ConnectResultOutput>(const base::Context&, const std::string& nodeID)> connectNode;
  // Before the first candidate: the daemon idle and no other VPN.
  std::function<base::Error(const base::Context&)> ready;
  // The batch ordered by its pre-probes (each under timeout).
  std::function<AutoCandidates(const base::Context&, const AutoCandidates&, base::Duration timeout)> probe;
  // The access check of a node and one prepared attempt within budget.
  std::function<base::Error(const base::Context&, const ServerSnapshot&, const apirecords::GroupedServer&)> authorize;
  std::function<base::Result<ConnectResultOutput>(const base::Context&, const ServerSnapshot&, bool switched,
                                                  base::Duration budget, const apirecords::GroupedServer&)>
      attempt;
  // A candidate connected after tried attempts (tried - 1 automatic switches):
  // the active connection takes the pool and the candidate's name.
  std::function<void(const std::string& pool, const apirecords::AutoSelectCandidate&, int64_t tried)> connected;
  // The failure memory of nodes.
  std::function<bool(const std::string& nodeID)> recentlyFailed;
  std::function<void(const std::string& nodeID)> recordFailure;
  // A fresh snapshot (the service said a node is gone).
  std::function<base::Result<std::shared_ptr<const ServerSnapshot>>(const base::Context&)> refresh;
  // The daemon's clean-up settled within the wait, and a control task with
  // its own deadline (the follow-up of an unsettled clean-up).
  std::function<bool(const base::Context&, base::Duration wait)> cleanupSettled;
  std::function<void(base::Duration deadline, std::function<void(const base::Context&)>)> controlTask;
  // The connect progress the page polls (its one writer).
  std::function<void(const std::function<void(ConnectProgressOutput&)>&)> setProgress;
  // The run's end for the service's activity ("success", "failed",
  // "cancelled"), posted in the background.
  std::function<void(AutoSelectTrigger, const std::string& result, const std::string& pool)> runResult;
  // A failure no recovery may go on from (the run ends as it is).
  std::function<bool(const base::Error&)> prohibited;
  // The page's form of a failure; absent: the failure as it is.
  std::function<base::Error(const base::Error&)> wrapError;
  std::function<void(const std::string&)> diagnosticLog;
};

class AutoSelectRun {
 public:
  explicit AutoSelectRun(AutoSelectRunOptions opts);
  AutoSelectRun(const AutoSelectRun&) = delete;
  AutoSelectRun& operator=(const AutoSelectRun&) = delete;

  // The page's automatic connect. Triggers "list" (the connect button, tray
  // and launch), "auto_reconnect" (on the active connection's pool) and
  // "failure_prompt"; an unknown one runs as "list" without the list's
  // network trigger.
  base::Result<ConnectResultOutput> Connect(const base::Context& ctx, const std::string& trigger);
  // One run, for callers that hold the run frame; pool empty: the plan's.
  base::Result<ConnectResultOutput> Run(const base::Context& ctx, AutoSelectTrigger trigger, const std::string& pool);

 private:
  // The state of one run.
  struct State {
    State(const base::Context& caller, AutoSelectTrigger trigger, std::shared_ptr<const ServerSnapshot> snap,
          apirecords::AutoSelectPlan plan)
        : caller(caller), trigger(trigger), snap(std::move(snap)), plan(std::move(plan)) {}
    const base::Context& caller;  // the run's context without the budget
    const AutoSelectTrigger trigger;
    std::shared_ptr<const ServerSnapshot> snap;  // replaced when the service refreshes the plan
    const apirecords::AutoSelectPlan plan;
    base::Context budget;  // the budget of the whole run, on the clock
    base::CancelFunc cancelBudget;
    base::SteadyTime deadline{};
    uint64_t softNotice = 0;    // the timer that shows the soft notice
    std::set<std::string> tried;  // nodes attempted, in any pass
    AutoCandidates remaining;     // candidates of the passes to come
  };
  // What a failed candidate leaves the run to do: go on with the next one,
  // start the passes afresh on a refreshed plan, or end with an error.
  struct Next {
    base::Error end;       // non-empty: the run ends with this error
    bool newPlan = false;  // the passes start again on remaining
  };

  base::Result<ConnectResultOutput> withoutPlan(const base::Context& ctx, const ServerSnapshot& snap,
                                                const std::string& pool);
  void begin(State& run);
  base::Result<ConnectResultOutput> passes(State& run);
  base::Error exhausted(const State& run);
  AutoCandidates nextBatch(State& run);
  // None: the batch is done without ending the run.
  std::optional<base::Result<ConnectResultOutput>> batch(State& run, const AutoCandidates& candidates);
  base::Result<ConnectResultOutput> attempt(State& run, const apirecords::AutoSelectCandidate& c,
                                            const apirecords::GroupedServer& server);
  ConnectResultOutput connected(const State& run, const apirecords::AutoSelectCandidate& c, ConnectResultOutput out);
  Next afterFailure(State& run, const apirecords::AutoSelectCandidate& c, const base::Error& e);
  Next afterCleanupIncomplete(State& run, const base::Error& e);
  void end(State& run, const base::Error& err);
  void followUpCleanup(const std::string& pool, int64_t triedNodes);
  // Resets the progress record; the run's "cancelled" error.
  base::Error cancelled();
  bool tooLate(const State& run) const;
  bool recentlyFailed(const std::string& nodeID) const;
  void progress(const std::function<void(ConnectProgressOutput&)>& mutate) const;
  base::Error wrap(const base::Error& err) const;

  const AutoSelectRunOptions opts_;
};

// "service_unavailable" with the message: the run cannot begin.
AppError autoSelectUnavailable(const std::string& message);

}  // namespace tavro::desktop
