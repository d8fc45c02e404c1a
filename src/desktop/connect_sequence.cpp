// Connect sequence: the candidates of a connect one after the other, each as
// one prepared attempt (connect/connect_road.cpp); only a failed probe moves
// on to the next candidate.
#include "access/policy.h"
#include "appconfig/manager.h"
#include "desktop/app.h"
#include "desktop/daemon_install.h"
#include "desktop/fast_switch.h"
#include "desktop/helpers.h"
#include "desktop/records_servers.h"
#include "desktop/report_rules.h"
#include "desktop/session_hooks.h"
#include "desktop/recovery/ladder.h"
#include "desktop/sandbox_preflight.h"
#include "desktop/reporting/reporting_hooks.h"

namespace tavro::desktop {

namespace {

using namespace std::chrono_literals;

std::string serverName(const apirecords::GroupedServer& s) { return localizedServerName(s.Name, s.NameI18n); }

}  // namespace

base::Result<ConnectResultOutput> App::connectSequence(const base::Context& ctx, const ServerSnapshot& snapshot,
                                                       const std::vector<apirecords::GroupedServer>& candidates,
                                                       bool automaticSwitch) {
  (void)automaticSwitch;
  if (!reportingConnectRecord(ctx)) {
    const base::Context reported = beginReportingConnect(ctx, "quick");
    auto r = connectSequence(reported, snapshot, candidates, automaticSwitch);
    if (!r) reportingConnectFailedContext(reported, r.error());
    return r;
  }
  if (base::Error e = ensureTunnelIdle(ctx)) {
    recordPreflightFailure("tunnel_idle", e);
    return base::Fail(wrapError(classifyConnectFailure(ctx, e)));
  }
  if (sandboxPreflight().DetectOtherVPN(ctx)) return base::Fail(sandboxPreflight().OtherVPNConflict());

  const std::string startedAt = base::FormatRFC3339(base::Time::FromSys(clock_->Now()));
  base::Error last;
  int64_t count = 0;
  const auto trace = ladderTraceOf(ctx);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    count = static_cast<int64_t>(i) + 1;
    setProgress([&](ConnectProgressOutput& p) {
      p = ConnectProgressOutput{};
      p.Phase = ConnectPhase::kConfiguring;
      p.NodeID = access::NodeID(c);
      p.NodeName = serverName(c);
      p.Attempt = count;
      p.TriedNodes = count;
      p.Switching = i > 0;
      p.StartedAt = startedAt;
    });
    ladder_->TracePick(trace, access::NodeID(c), i);
    auto r = connectOnce(ctx, snapshot, i > 0, c);
    ladder_->TraceResult(trace, access::NodeID(c), i, r ? base::Error() : r.error());
    if (r) return sequenceConnected(std::move(*r), access::NodeID(c), i);
    last = r.error();
    if (IsSandboxPermission(last) || !base::Is(last, ErrTunnelProbeFailed)) break;
    if (failureMemory_) failureMemory_->Record(access::NodeID(c));
    recordInitialFastSwitch(ctx, last, access::NodeID(c), i, candidates);
    if (ctx.Done()) break;
    if (i + 1 < candidates.size()) {
      setProgress([](ConnectProgressOutput& p) {
        p.Phase = ConnectPhase::kSwitching;
        p.Switching = true;
      });
    }
  }
  return base::Fail(sequenceFailed(ctx, last, count));
}

ConnectResultOutput App::sequenceConnected(ConnectResultOutput r, const std::string& nodeID, size_t index) {
  setProgress([](ConnectProgressOutput& p) {
    p = ConnectProgressOutput{};
    p.Phase = ConnectPhase::kIdle;
  });
  writeDiagnosticLog("connect completed node_id=" + nodeID + " switched=" + (index > 0 ? "true" : "false"));
  r.Switched = index > 0;
  r.TriedNodes = static_cast<int64_t>(index) + 1;
  recordAutomaticSwitches(static_cast<int64_t>(index));
  return r;
}

base::Error App::sequenceFailed(const base::Context& ctx, const base::Error& last, int64_t count) {
  if (IsSandboxPermission(last)) {
    setProgress([](ConnectProgressOutput& p) {
      p = ConnectProgressOutput{};
      p.Phase = ConnectPhase::kIdle;
    });
    return wrapError(last);
  }
  setProgress([&](ConnectProgressOutput& p) {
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

base::Result<ConnectResultOutput> App::connectOnce(const base::Context& ctx, const ServerSnapshot& snapshot,
                                                   bool switched, const apirecords::GroupedServer& server) {
  return connectPrepared(ctx, snapshot, switched, base::Duration{0}, server);
}

reachability::Result App::runTunnelProbe(const base::Context& ctx, bool direct) {
  reachability::ProberOptions o;
  if (probeTargets_) {
    o.Targets = *probeTargets_;
  } else if (appConfig_) {
    o.Targets = appConfig_->Current().ProbeTargets;
  }
  if (o.Targets.empty()) o.Targets = appconfig::DefaultProbeTargets();
  if (!direct) o.Dial = reachability::SOCKS5Dialer(probeSOCKS_.empty() ? kLocalSOCKS5 : probeSOCKS_);
  o.caPEM = probeCAPEM_;
  o.RoundGap = probeRoundGap_;
  return reachability::Prober(std::move(o)).Run(ctx);
}

}  // namespace tavro::desktop
