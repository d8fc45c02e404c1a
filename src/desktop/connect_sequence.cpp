// Connect sequence: the candidates of a connect one after the other, each as
// one prepared attempt (connect/connect_road.cpp); only a failed probe moves
// on to the next candidate.
#include "access/policy.h"
#include "appconfig/manager.h"
#include "desktop/app_error.h"
#include "desktop/connect/connect_road.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect_candidates.h"
#include "desktop/connect_failure.h"
#include "desktop/records_servers.h"
#include "desktop/sandbox_preflight.h"

namespace tavro::desktop {

namespace {

std::string serverName(const apirecords::GroupedServer& s) { return localizedServerName(s.Name, s.NameI18n); }

}  // namespace

base::Result<ConnectResultOutput> ConnectRoad::Sequence(const base::Context& ctx, const ServerSnapshot& snapshot,
                                                        const std::vector<apirecords::GroupedServer>& candidates,
                                                        bool automaticSwitch) {
  if (!reportingConnectRecord(ctx) && o_.beginReportingConnect) {
    const base::Context reported = o_.beginReportingConnect(ctx, "quick");
    if (reportingConnectRecord(reported)) {
      auto r = Sequence(reported, snapshot, candidates, automaticSwitch);
      if (!r && o_.reportingConnectFailed) o_.reportingConnectFailed(reported, r.error());
      return r;
    }
  }
  if (base::Error e = o_.ensureTunnelIdle ? o_.ensureTunnelIdle(ctx) : base::Error()) {
    if (o_.recordPreflightFailure) o_.recordPreflightFailure("tunnel_idle", e);
    return base::Fail(wrapError(o_.classifyConnectFailure ? o_.classifyConnectFailure(ctx, e) : e));
  }
  if (o_.detectOtherVPN && o_.otherVPNConflict && o_.detectOtherVPN(ctx)) return base::Fail(o_.otherVPNConflict());

  const std::string startedAt = base::FormatRFC3339(now());
  base::Error last;
  int64_t count = 0;
  const auto trace = ladderTraceOf(ctx);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const std::string id = access::NodeID(c);
    count = static_cast<int64_t>(i) + 1;
    showCandidate(c, i, startedAt);
    if (o_.tracePick) o_.tracePick(trace, id, i);
    auto r = Prepared(ctx, snapshot, i > 0, base::Duration{0}, c);
    if (o_.traceResult) o_.traceResult(trace, id, i, r ? base::Error() : r.error());
    if (r) return sequenceConnected(std::move(*r), id, i);
    last = r.error();
    if (IsSandboxPermission(last) || !base::Is(last, ErrTunnelProbeFailed)) break;
    if (o_.recordFailedNode) o_.recordFailedNode(id);
    recordInitialFastSwitch(ctx, last, id, i, candidates);
    if (ctx.Done()) break;
    if (i + 1 < candidates.size()) {
      o_.progress->Set([](ConnectProgressOutput& p) {
        p.Phase = ConnectPhase::kSwitching;
        p.Switching = true;
      });
    }
  }
  return base::Fail(sequenceFailed(ctx, last, count));
}

void ConnectRoad::showCandidate(const apirecords::GroupedServer& c, size_t index, const std::string& startedAt) {
  const auto count = static_cast<int64_t>(index) + 1;
  o_.progress->Set([&](ConnectProgressOutput& p) {
    p = ConnectProgressOutput{};
    p.Phase = ConnectPhase::kConfiguring;
    p.NodeID = access::NodeID(c);
    p.NodeName = serverName(c);
    p.Attempt = count;
    p.TriedNodes = count;
    p.Switching = index > 0;
    p.StartedAt = startedAt;
  });
}

void ConnectRoad::resetProgress(ConnectPhase phase) {
  o_.progress->Set([phase](ConnectProgressOutput& p) {
    p = ConnectProgressOutput{};
    p.Phase = phase;
  });
}

ConnectResultOutput ConnectRoad::sequenceConnected(ConnectResultOutput r, const std::string& nodeID, size_t index) {
  resetProgress(ConnectPhase::kIdle);
  diagnosticLog("connect completed node_id=" + nodeID + " switched=" + (index > 0 ? "true" : "false"));
  r.Switched = index > 0;
  r.TriedNodes = static_cast<int64_t>(index) + 1;
  if (o_.recordAutomaticSwitches) o_.recordAutomaticSwitches(static_cast<int64_t>(index));
  return r;
}

base::Error ConnectRoad::sequenceFailed(const base::Context& ctx, const base::Error& last, int64_t count) {
  if (IsSandboxPermission(last)) {
    resetProgress(ConnectPhase::kIdle);
    return wrapError(last);
  }
  o_.progress->Set([&](ConnectProgressOutput& p) {
    p = ConnectProgressOutput{};
    p.Phase = ConnectPhase::kFailed;
    p.TriedNodes = count;
  });
  if (base::Is(last, ErrTunnelProbeFailed) && !ctx.Done()) {
    AppError e;
    e.Kind = "probe_failed";
    e.NetworkCode = "V1";
    e.HelpID = 47;
    e.Message = "节点暂时无法连接";
    e.Retryable = true;
    e.TriedNodes = count;
    return e.AsError();
  }
  return wrapError(last ? last : ctx.Err());
}

reachability::Result ConnectRoad::Probe(const base::Context& ctx, bool direct) {
  if (o_.probe) return o_.probe(ctx, direct);
  const TunnelProbeSetup setup = o_.probeSetup ? o_.probeSetup() : TunnelProbeSetup{};
  reachability::ProberOptions o;
  o.Targets = setup.targets;
  if (o.Targets.empty()) o.Targets = appconfig::DefaultProbeTargets();
  if (!direct) o.Dial = reachability::SOCKS5Dialer(setup.socks);
  o.caPEM = setup.caPEM;
  o.RoundGap = setup.roundGap;
  return reachability::Prober(std::move(o)).Run(ctx);
}

}  // namespace tavro::desktop
