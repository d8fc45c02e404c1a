// Connect request: the run frame of a requested connect (sandbox preflight,
// connect-run lock, connection run, the person's recovery trace) around the
// connect road's staged checks and sequence (connect/connect_request.cpp),
// plus the one progress record the interface polls.
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect_candidates.h"
#include "desktop/recovery/ladder.h"
#include "desktop/sandbox_preflight.h"
#include "desktop/connect/connection_selection.h"

namespace tavro::desktop {

base::Result<ConnectProgressOutput> App::GetConnectProgress(const base::Context&) {
  return progress_->Snapshot();
}

void App::setProgress(const std::function<void(ConnectProgressOutput&)>& mutate) {
  progress_->Set(mutate);
}

base::Result<ConnectResultOutput> App::ConnectNode(const base::Context& ctx, const std::string& nodeID) {
  return connectRequestedNode(ctx, nodeID, true);
}

base::Result<ConnectResultOutput> App::ReconnectNode(const base::Context& ctx, const std::string& nodeID) {
  return connectRequestedNode(ctx, nodeID, false);
}

base::Result<ConnectResultOutput> App::connectRequestedNode(const base::Context& ctx, const std::string& nodeID,
                                                            bool userStarted) {
  if (base::Error e = sandboxPreflight().Check(ctx)) return base::Fail(e);
  const base::Context reported = beginReportingConnect(ctx, "manual");
  auto r = inConnectRun(reported, userStarted, [&](const base::Context& run, uint64_t epoch) {
    const auto funnelDone = funnelConnectBegin();
    auto result = userStarted ? tracedConnect(run, epoch, nodeID) : road_->ForNode(run, nodeID);
    funnelDone(run, result ? base::Error() : result.error());
    return result;
  });
  if (!r) reportingConnectFailedContext(reported, r.error());
  return r;
}

// A person's connect carries its trace: the origin, and why each alternative
// was chosen. A failed probe of the origin begins a recovery run, which then
// decides what follows the connect.
base::Result<ConnectResultOutput> App::tracedConnect(const base::Context& run, uint64_t epoch,
                                                     const std::string& nodeID) {
  auto trace = std::make_shared<LadderTrace>();
  trace->initial = true;
  trace->origin.NodeID = std::string(base::TrimSpace(nodeID));
  auto connected = road_->ForNode(base::WithValue(run, ladderTraceKey, trace), nodeID);
  if (trace->id == 0) return connected;
  if (connected) {
    ladder_->ManualSwitched(run, trace->origin.NodeID, connected->NodeID);
    return connected;
  }
  return ladder_->InitialFailure(run, trace, epoch, connected.error());
}

base::Result<ConnectResultOutput> App::inConnectRun(const base::Context& ctx, bool userStarted,
                                                    const ConnectRunBody& body) {
  // A person's connect takes over from a running recovery run, and may then
  // wait a little for its round to give the lock back.
  const bool supersededLadder = userStarted && ladder_->Supersede();
  const uint64_t epoch = runs_->Epoch();
  auto guard = runs_->LockForConnect(ctx, epoch, userStarted, supersededLadder);
  if (!guard) return base::Fail(wrapError(guard.error()));
  auto run = runs_->Begin(ctx, userStarted, epoch);
  if (!run) return base::Fail(run.error());
  // Ends the run before the lock goes back (declared after the guard).
  base::ScopedCancel finish(run->finish);
  return body(run->ctx, epoch);
}

access::AccessContext App::accessContextOf(const ServerSnapshot& snapshot) { return road_->AccessContextOf(snapshot); }

base::Error App::authorizeNode(const base::Context&, const ServerSnapshot& snapshot,
                               const apirecords::GroupedServer& server) {
  return road_->Authorize(snapshot, server);
}

std::vector<apirecords::GroupedServer> App::switchCandidates(const ServerSnapshot& snapshot,
                                                             const apirecords::GroupedServer& server) {
  return road_->SwitchCandidates(snapshot, server);
}

base::Result<ConnectResultOutput> App::connectNodeForRun(const base::Context& ctx, const std::string& nodeID) {
  return road_->ForNode(ctx, nodeID);
}

}  // namespace tavro::desktop
