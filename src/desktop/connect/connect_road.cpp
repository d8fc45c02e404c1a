// One prepared attempt: configuration, optional first report, tunnel start,
// reachability probe through the engine's SOCKS5 entry, report, active
// record, and the clean-up of a failed attempt. Each step reads and writes
// the attempt's working state (ConnectAttempt).
#include "desktop/connect/connect_road.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "desktop/app_error.h"
#include "desktop/connect/auto_select_mode.h"
#include "desktop/connect/progress_board.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect_failure.h"
#include "desktop/daemon_install.h"
#include "desktop/fast_switch.h"
#include "desktop/health/node_observations.h"
#include "desktop/health/node_observations.h"
#include "desktop/health/quality_report.h"
#include "desktop/helpers.h"
#include "desktop/recovery/recovery_switch.h"
#include "desktop/report_rules.h"
#include "desktop/settings/desktop_settings.h"
#include "ids/ids.h"
#include "service/network/local_prefixes.h"

namespace tavro::desktop {

namespace {

using namespace std::chrono_literals;

// Truncates towards zero: 1.9 ms gives 1.
int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The support line of one preparation step: its time and what is left of the
// context's deadline (-1 without one).
std::string preparationBudgetLine(const base::Context& ctx, const std::string& step, base::Duration elapsed) {
  // A deadline already past is clamped to 0, so that -1 keeps its single meaning of no deadline.
  int64_t remaining = -1;
  if (auto left = ctx.Remaining()) remaining = std::max<int64_t>(0, millis(*left));
  const base::Error err = ctx.Err();
  const char* state = !err                                       ? "active"
                      : base::Is(err, base::ErrDeadlineExceeded) ? "deadline_exceeded"
                                                                 : "cancelled";
  return fmt::format("connect preparation step={} elapsed_ms={} budget_remaining_ms={} context={}", step,
                     millis(elapsed), remaining, state);
}

// The key of the first section holding the node; empty without one.
std::string sectionKeyOf(const ServerSnapshot& snapshot, const std::string& nodeID) {
  for (const auto& section : snapshot.sections) {
    for (const auto& s : section.Servers) {
      if (access::NodeID(s) == nodeID) return section.Key;
    }
  }
  return "";
}

// Display, Reliability and NoticeRequired may each be absent, and an absent one means no notice.
// The flag must be present and true.
std::optional<NodeNoticeOutput> noticeOf(const apirecords::GroupedServer& s) {
  if (!s.Display || !s.Display->Reliability) return std::nullopt;
  const auto& r = *s.Display->Reliability;
  if (!r.NoticeRequired || !*r.NoticeRequired) return std::nullopt;
  return NodeNoticeOutput{r.NoticeCode, r.Title, r.Message};
}

}  // namespace

// The other methods use the clock without a check, so a null one is replaced here.
ConnectRoad::ConnectRoad(ConnectRoadOptions options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = &base::SystemClock();
}

// Wall-clock time, for stamps in records. Elapsed times are taken from Steady() instead, which a
// change of the system time does not move.
base::Time ConnectRoad::now() { return base::Time::FromSys(o_.clock->Now()); }

void ConnectRoad::diagnosticLog(const std::string& line) {
  if (o_.diagnosticLog) o_.diagnosticLog(line);
}

bool ConnectRoad::prohibited(const base::Error& err) {
  return o_.prohibitedRecoveryError && o_.prohibitedRecoveryError(err);
}

void ConnectRoad::updateEvidence(uint64_t index, const std::function<void(AttemptEvidenceList::Record&)>& edit) {
  if (o_.evidence) o_.evidence->Update(static_cast<int64_t>(index), edit);
}

// One attempt from start to outcome, with all its working state in a. attemptOutcome runs before
// budgetDone cancels the budget context at the end of the scope, so the context error it journals
// is that of the attempt and not of this closing cancel.
base::Result<ConnectResultOutput> ConnectRoad::Prepared(const base::Context& parent, const ServerSnapshot& snapshot,
                                                        bool switched, base::Duration budget,
                                                        const apirecords::GroupedServer& server) {
  ConnectAttempt a(snapshot, server, switched, budget);
  beginAttempt(a, parent);
  base::ScopedCancel budgetDone(a.cancelBudget);
  return attemptOutcome(a, runAttempt(a));
}

// The connection id is empty in records written before the service has accepted the connect
// report, connect_start among them.
void ConnectRoad::journalAttempt(const ConnectAttempt& a, const std::string& level, const std::string& cat,
                                 const std::string& event, json::Value fields) {
  if (!o_.journal) return;
  logging::Record r;
  r.Level = level;
  r.Cat = cat;
  r.Event = event;
  r.NodeID = a.nodeID;
  r.ConnID = a.connectionID;
  r.Fields = std::move(fields);
  o_.journal(r);
}

void ConnectRoad::recordPreparationBudget(const base::Context& ctx, const std::string& step, base::SteadyTime began) {
  diagnosticLog(preparationBudgetLine(ctx, step, o_.clock->Steady() - began));
}

// Settings and session preparation run under the parent context; the budget's timer starts only at
// the end. The journal's elapsed_ms counts from a.began, though, so 300 ms of preparation and a
// budget of 8000 ms can end with about 8300 ms elapsed at the deadline.
void ConnectRoad::beginAttempt(ConnectAttempt& a, const base::Context& parent) {
  a.generation = o_.generation ? o_.generation() : 0;
  a.nodeID = access::NodeID(a.server);
  a.began = o_.clock->Steady();
  journalAttempt(a, "info", "connect", "connect_start", json::Value{{"budget_ms", millis(a.budget)}});

  a.category = access::CategoryOf(a.server);
  // Null when the context carries no record to report; each later write of Stage tests for that.
  a.analytics = reportingConnectRecord(parent);
  if (a.analytics) {
    a.analytics->Stage = "config";
    a.analytics->NodeType = std::string(base::ToWire(access::CategoryOfDisplay(a.server.Display)));
    a.analytics->Attempt = static_cast<int>(o_.progress->Snapshot().Attempt);
  }
  // Settings that are absent or cannot be read do not stop the attempt: it goes on with the
  // defaults.
  auto settings = o_.settings ? o_.settings() : base::Result<DesktopSettingsOutput>(DesktopSettingsOutput{});
  a.settings = settings ? *settings : DesktopSettingsOutput{};
  a.builder.AllowLAN = a.settings.AllowLANEnabled;
  a.builder.KillSwitch = a.settings.KillSwitchEnabled;
  const auto resolvers = dnsServersForOption(a.settings.DNSOption);
  a.builder.DNSServers.assign(resolvers.begin(), resolvers.end());
  prepareConnectionSession(a, parent);

  a.ctx = parent;
  // A zero budget is a manual connect, which runs on the parent's own deadline, if it has one. A
  // positive budget puts a timeout on top of the parent, so whichever ends first ends the attempt.
  if (a.budget > base::Duration{0}) {
    auto [c, cancel] = base::WithTimeout(parent, a.budget, *o_.clock);
    a.ctx = c;
    a.cancelBudget = cancel;
  }
}

// The host's own networks go direct; this platform has no separate direct
// send-through address, only the interface of the default route.
void ConnectRoad::prepareConnectionSession(ConnectAttempt& a, const base::Context& parent) {
  base::SteadyTime step = o_.clock->Steady();
  if (o_.hostNetwork) a.builder.LocalNetworkPrefixes = service::network::LocalNetworkPrefixes(parent);
  recordPreparationBudget(parent, "host_discovery", step);
  step = o_.clock->Steady();
  recordPreparationBudget(parent, "direct_route", step);
  a.builder.DirectInterface = DirectOutboundInterface();
}

// Journals the outcome and hands the result back unchanged. deadline_exceeded comes from the
// context and probe_failed from the error, so the two are independent of each other.
base::Result<ConnectResultOutput> ConnectRoad::attemptOutcome(const ConnectAttempt& a,
                                                              base::Result<ConnectResultOutput> result) {
  const int64_t elapsed = millis(o_.clock->Steady() - a.began);
  if (result) {
    journalAttempt(a, "info", "connect", "connect_ok",
                   json::Value{{"elapsed_ms", elapsed}, {"budget_ms", millis(a.budget)}});
  } else {
    journalAttempt(a, "error", "connect", "connect_failed",
                   json::Value{{"elapsed_ms", elapsed},
                               {"budget_ms", millis(a.budget)},
                               {"deadline_exceeded", base::Is(a.ctx.Err(), base::ErrDeadlineExceeded)},
                               {"probe_failed", base::Is(result.error(), ErrTunnelProbeFailed)}});
  }
  return result;
}

base::Result<ConnectResultOutput> ConnectRoad::runAttempt(ConnectAttempt& a) {
  // Checked before Begin, so an attempt that was cancelled beforehand leaves no evidence record.
  if (a.ctx.Done()) return base::Fail(a.ctx.Err());
  const ConnectMode mode = a.budget > base::Duration{0} ? ConnectMode::kAuto : ConnectMode::kManual;
  a.evidence = static_cast<uint64_t>(o_.evidence->Begin(a.nodeID, mode, now()));
  // Returned without a clean-up: at this point no tunnel was started and nothing was reported to
  // the service.
  if (base::Error e = prepareAttempt(a)) return base::Fail(e);

  o_.progress->Set([](ConnectProgressOutput& p) { p.Phase = ConnectPhase::kConnecting; });
  a.request = a.prep.Connect;
  a.ownership = o_.ownershipEnabled && o_.ownershipEnabled();
  // A new id for each attempt. It goes out with the connect report and again with the disconnect,
  // which may have to be sent when no connection id ever came back.
  if (a.ownership) a.request.RequestID = ids::NewUUID();
  a.wireguard = a.prep.Server.IsWireGuard();
  // From here on every failure is cleaned up.
  auto result = connectPreparedNode(a);
  // The clean-up may extend the error, with an incomplete stop or the context's end, so its return
  // value is the attempt's error and not the one passed in.
  if (!result) return base::Fail(cleanUpAttempt(a, result.error()));
  return result;
}

base::Error ConnectRoad::prepareAttempt(ConnectAttempt& a) {
  config::ConnectionPreparerOptions preparerOptions = o_.preparerOptions();
  preparerOptions.xrayBuilder = a.builder;
  // Kept in the attempt because fillTunnelParams later uses the same preparer for the routing
  // document.
  a.preparer.emplace(std::move(preparerOptions));
  const base::SteadyTime step = o_.clock->Steady();
  // Written as a callback so that authed can run it with a context of its own. a.prep is assigned
  // only on success.
  auto prepare = [&](const base::Context& c) -> base::Error {
    auto p = a.preparer->Prepare(c, a.nodeID);
    if (!p) return p.error();
    a.prep = std::move(*p);
    return {};
  };
  base::Error err = o_.authed ? o_.authed(a.ctx, auth::EndpointClass::kWrite, prepare) : prepare(a.ctx);
  recordPreparationBudget(a.ctx, "config", step);
  // Stamped before the error is looked at, so a failed preparation has a completion time too.
  updateEvidence(a.evidence, [&](auto& r) { r.ConfigCompletedAt = now(); });
  if (!err) return {};

  updateEvidence(a.evidence, [](auto& r) {
    r.TerminalState = AttemptState::kFailed;
    r.FailureReason = AttemptFailure::kConfigFailed;
  });
  // The hook gets the raw error, before classification.
  if (o_.handleNodeError) o_.handleNodeError(a.ctx, err, a.nodeID);
  base::Error classified = o_.classifyConnectFailure ? o_.classifyConnectFailure(a.ctx, err) : err;
  diagnosticLog("connect prepare_error node_id=" + a.nodeID + " err=" + classified.Text());
  // Joining the context's error lets callers recognise a cancelled or timed-out preparation. A
  // prohibited error stays as it is, so that it ends the recovery by itself.
  if (a.ctx.Done() && !prohibited(classified)) classified = joinErrors({classified, a.ctx.Err()});
  return classified;
}

// Free shared and WireGuard nodes are reported before the tunnel starts, so their connection id is
// already in the tunnel parameters. The others are reported in attemptProbePassed, once the node
// is proven reachable. The caller cleans up after an error from any step here.
base::Result<ConnectResultOutput> ConnectRoad::connectPreparedNode(ConnectAttempt& a) {
  if (a.category == access::Category::kFreeShared || a.wireguard) {
    if (base::Error e = reportAttemptFirst(a)) return base::Fail(e);
  }
  if (base::Error e = fillTunnelParams(a)) return base::Fail(e);
  if (base::Error e = startAttemptTunnel(a)) return base::Fail(e);
  buildAttemptRecord(a);
  probeAttempt(a);
  // Tested before the probe's verdict: a probe cut short by the budget or a cancel says nothing
  // certain about the node, so it must not reach the quality reports in attemptProbeFailed.
  if (a.ctx.Done()) return base::Fail(a.ctx.Err());
  journalAttemptProbe(a);
  if (!a.probe.passed) return base::Fail(attemptProbeFailed(a));
  return attemptProbePassed(a);
}

base::Error ConnectRoad::reportAttemptFirst(ConnectAttempt& a) {
  if (a.analytics) a.analytics->Stage = "report";
  updateEvidence(a.evidence, [&](auto& r) { r.ConnectSentAt = now(); });
  auto rep = o_.reportConnect(a.ctx, a.request, a.ownership);
  if (!rep) {
    // An error does not prove that the service refused: a lost answer may hide an accepted
    // connect. When that is possible the attempt counts as reported, and cleanUpAttempt sends a
    // disconnect with the request id, the connection id being still empty.
    a.reported = ownedConnectMayHaveCommitted(rep.error(), a.request.RequestID);
    if (o_.handleNodeError) o_.handleNodeError(a.ctx, rep.error(), a.nodeID);
    return rep.error();
  }
  a.reported = true;
  a.connectionID = rep->connectionID;
  a.qualityProbe = rep->qualityProbe;
  return {};
}

base::Error ConnectRoad::fillTunnelParams(ConnectAttempt& a) {
  if (a.analytics) a.analytics->Stage = "tunnel";
  ipc::StartTunnelParams& params = a.params;
  if (o_.controlPlaneHosts) params.bypass_hosts = o_.controlPlaneHosts();
  if (o_.configProbeTargets) params.probe_targets = o_.configProbeTargets();
  // Every connect outside the auto-select pool asks for keep-connected.
  const bool inPool = a.ctx.Value(autoSelectModeKey) && *a.ctx.Value(autoSelectModeKey);
  params.auto_select = inPool;
  // Outside the pool auto_select is false and keep_connected true. In the pool auto_select is
  // true, and keep_connected is true only if the hook asks for recovery on the same tunnel.
  params.keep_connected = !inPool || (o_.sameTunnelRecoveryRequired && o_.sameTunnelRecoveryRequired());
  params.allow_lan = a.settings.AllowLANEnabled;
  params.kill_switch = a.settings.KillSwitchEnabled;
  params.node_id = a.nodeID;
  // Empty for a node that is reported only after its probe.
  params.connection_id = a.connectionID;
  // WireGuard brings its finished configuration from the preparation and takes no routing
  // document.
  if (a.wireguard) {
    params.protocol = "wireguard";
    params.config_json = a.prep.WireGuardConfig;
    return {};
  }
  auto routed = a.preparer->PrepareRouting(a.ctx, a.prep.Server);
  if (!routed) return routed.error();
  params.config_json = routed->Document;
  if (o_.routingSelection) params.routing = o_.routingSelection(routed->Preferences);
  return {};
}

base::Error ConnectRoad::startAttemptTunnel(ConnectAttempt& a) {
  if (o_.prepareControlPlaneDNS) o_.prepareControlPlaneDNS(a.ctx);
  // Set before the call, because a start that fails or times out may still have brought up part of
  // the tunnel; the clean-up then stops it instead of only handing back the kill switch.
  a.tunnelStarted = true;
  a.tunnelStart = o_.clock->Steady();
  auto started = o_.startTunnel(a.ctx, a.evidence, a.params);
  if (!started) {
    diagnosticLog("connect start_tunnel_error=" + started.error().Text());
    base::Error e = started.error();
    // The attempt's own end takes precedence over what the daemon answered. Timeouts and cancels
    // keep their identity, and only the remaining errors are classified as start failures.
    if (a.ctx.Done()) {
      e = a.ctx.Err();
    } else if (!base::Is(e, base::ErrDeadlineExceeded) && !base::Is(e, base::ErrCanceled) &&
               o_.classifyTunnelStartFailure) {
      e = o_.classifyTunnelStartFailure(a.ctx, e);
    }
    return e;
  }
  journalAttempt(a, "info", "connect", "tunnel_up",
                 json::Value{{"elapsed_ms", millis(o_.clock->Steady() - a.began)}, {"budget_ms", millis(a.budget)}});
  // After the start, so that later requests open new connections rather than reuse ones made
  // before the tunnel was up.
  if (o_.closeIdleConnections) o_.closeIdleConnections();
  return {};
}

void ConnectRoad::buildAttemptRecord(ConnectAttempt& a) {
  const apirecords::ServerInfo& node = a.prep.Server;
  ActiveConnection& record = a.record;
  record.NodeID = a.nodeID;
  record.Name = localizedServerName(node.Name, node.NameI18n);
  // The first non-empty value wins: the node's country code, then its country, then the country
  // from the server list.
  record.Country = normalizeCountryCode(firstNonEmpty({node.CountryCode, node.Country, a.server.Country}));
  record.CountryCode = record.Country;
  record.City = a.category == access::Category::kFreeShared ? "" : node.City;
  record.Protocol = node.Protocol;
  record.Endpoint = EndpointFingerprint(node);
  record.Category = base::ToWire(a.category);
  record.SectionKey = sectionKeyOf(a.snapshot, a.nodeID);
  record.ConnectionID = a.connectionID;
  record.RequestID = a.request.RequestID;
  record.DeviceID = a.request.DeviceID;
  record.StartedAt = now();
  record.Generation = o_.generation ? o_.generation() : 0;
  // A node reported first becomes the active connection before its probe, so a failed probe has to
  // take it back in cleanUpAttempt. For the others the record waits in the attempt until
  // reportAttemptAfterProbe.
  if (a.reported) {
    if (o_.setActiveConnection) o_.setActiveConnection(record);
    a.activeSet = true;
  }
}

void ConnectRoad::probeAttempt(ConnectAttempt& a) {
  // A stall seen on an earlier tunnel says nothing about this one.
  if (o_.resetStallDetector) o_.resetStallDetector();
  o_.progress->Set([](ConnectProgressOutput& p) { p.Phase = ConnectPhase::kProbing; });
  updateEvidence(a.evidence, [&](auto& r) { r.R1StartedAt = now(); });
  if (a.analytics) a.analytics->Stage = "probe";
  const base::SteadyTime probeBegan = o_.clock->Steady();
  if (a.wireguard) {
    a.probe = Probe(a.ctx, true);
  } else if (initialFastSwitchApplies(a.category, a.budget)) {
    // Stage and delay are kept for attemptProbeFailed, which builds its error from them when the
    // stage is not empty.
    auto fe = probeWithFastEvidence(a.ctx, a.tunnelStart);
    a.probe = std::move(fe.result);
    a.fastStage = fe.stage;
    a.fastDelay = fe.delay;
  } else {
    a.probe = Probe(a.ctx, false);
  }
  json::Value f{{"ok", a.probe.passed},
                {"successes", a.probe.SuccessCount()},
                {"ms", millis(o_.clock->Steady() - probeBegan)},
                {"stage", "r1"}};
  if (!a.fastStage.empty()) f["fast_evidence"] = a.fastStage;
  journalAttempt(a, "info", "probe", "probe_result", std::move(f));
  // cleanUpAttempt replaces kProbeFailed with kCandidateTimeout if the context is done by then.
  updateEvidence(a.evidence, [&](auto& r) {
    r.R1CompletedAt = now();
    r.Probe = a.probe.ToJson();
    if (!a.probe.passed) r.FailureReason = AttemptFailure::kProbeFailed;
  });
  // Called while the tunnel is still up; the clean-up stops it later.
  if (!a.probe.passed && o_.captureProbeFailure) o_.captureProbeFailure(a.ctx, a.probe);
}

// Needs the name from buildAttemptRecord, and is reached only by probes that ended before the
// context did.
void ConnectRoad::journalAttemptProbe(const ConnectAttempt& a) {
  if (!o_.journalProbe) return;
  ProbeRecord pr;
  pr.at = now();
  pr.nodeId = a.nodeID;
  pr.nodeName = a.record.Name;
  if (o_.networkType) pr.networkType = o_.networkType();
  pr.result = a.probe.ToJson();
  pr.verdict = a.probe.passed ? "pass" : "fail";
  o_.journalProbe(std::move(pr));
}

base::Error ConnectRoad::attemptProbeFailed(ConnectAttempt& a) {
  // A fault of the device's own network comes first: it returns before any report that would count
  // against the node, and the tunnel is stopped as a network change.
  if (base::Error deviceFault = o_.deviceFault ? o_.deviceFault(a.ctx, a.probe) : base::Error()) {
    a.stopTrigger = StopTrigger::kNetworkChanged;
    a.failureReason = DisconnectReason::kNetworkChanged;
    if (o_.logNetworkFailure) o_.logNetworkFailure(deviceFault);
    return wrapError(deviceFault);
  }
  // Some targets answered but not enough to pass. With no answer at all this report is left out,
  // and the branches below look for the cause.
  if (a.probe.distinct_success > 0 && o_.reportQualityFailure) {
    o_.reportQualityFailure(a.ctx, a.qualityProbe, a.connectionID, a.nodeID, a.request.DeviceID,
                            "https_probe_failed");
  }
  std::string sharedStage;
  if (a.category == access::Category::kFreeShared) {
    if (!a.wireguard && a.probe.distinct_success == 0 && o_.sharedFailureAfterTeardown) {
      SharedFailure shared = o_.sharedFailureAfterTeardown(a.ctx, a.qualityProbe, a.connectionID, a.nodeID,
                                                           a.evidence, a.request.DeviceID, a.generation);
      sharedStage = shared.stage;
      a.afterTeardown = std::move(shared.report);
      // This report may go out only after a completed stop; cleanUpAttempt drops it when the stop
      // was incomplete.
      a.afterTeardownNeedsStop = true;
    }
  } else if (!a.qualityProbe) {
    arrangeIndependentFailureReport(a);
  }
  diagnosticLog("connect probe_failed node_id=" + a.nodeID +
                (sharedStage.empty() ? std::string() : " failure_stage=" + sharedStage));
  a.stopTrigger = StopTrigger::kProbeFailed;
  // On a switched attempt the service is told of an automatic switch, while the stop trigger above
  // still says that the probe failed.
  a.failureReason = a.switched ? DisconnectReason::kAutoSwitch : DisconnectReason::kProbeFailed;
  if (!a.fastStage.empty()) return InitialFastSwitchError(a.fastStage, a.fastDelay);
  return ErrTunnelProbeFailed;
}

// The daemon's view of why the core failed, reported once the tunnel is down.
void ConnectRoad::arrangeIndependentFailureReport(ConnectAttempt& a) {
  if (!o_.daemonStatus) return;
  // Detached from the attempt's context, whose budget may be nearly spent, but limited to two
  // seconds so that the clean-up is not held up.
  auto [statusCtx, cancel] = base::WithTimeout(base::WithoutCancel(a.ctx), 2s, *o_.clock);
  base::ScopedCancel done(cancel);
  auto status = o_.daemonStatus(statusCtx);
  if (!status) return;
  const std::string stage = independentFailureStage(status->core_failure, a.probe.distinct_success);
  if (stage.empty() || !o_.reportIndependentFailure) return;
  // Taken now, because the report is sent after the stop, which may take many seconds.
  const base::Time failedAt = now();
  // Everything is captured by value, so the callback does not depend on the attempt's state.
  // Without the needs-stop flag set here, it is sent even if the stop was incomplete.
  a.afterTeardown = [report = o_.reportIndependentFailure, nodeID = a.nodeID, device = a.request.DeviceID, stage,
                     failedAt] { report(ObservationPhase::kInitialConnect, nodeID, "", device, stage, failedAt); };
}

base::Result<ConnectResultOutput> ConnectRoad::attemptProbePassed(ConnectAttempt& a) {
  // An unreported node is reported here, and a failed report fails the attempt although the probe
  // passed.
  if (!a.reported) {
    if (base::Error e = reportAttemptAfterProbe(a)) return base::Fail(e);
  }
  if (o_.reportQualitySuccess) {
    o_.reportQualitySuccess(a.ctx, a.qualityProbe, a.connectionID, a.nodeID, a.request.DeviceID);
  }
  const int64_t successes = a.probe.SuccessCount();
  // The active record exists by now on both paths: set before the probe for a node reported first,
  // or by the report just above.
  if (o_.updateActiveConnection) o_.updateActiveConnection([&](ActiveConnection& r) { r.ProbeSuccess = successes; });
  if (o_.retryPendingDisconnects) o_.retryPendingDisconnects(a.ctx);
  if (o_.retryPendingObservations) o_.retryPendingObservations();
  // The last point at which the attempt can fail. A cancel during the reports goes to the
  // clean-up, so the node is not remembered as a recent server.
  if (a.ctx.Done()) return base::Fail(a.ctx.Err());
  if (o_.recordRecentServer) o_.recordRecentServer(a.ctx, a.generation, a.server);
  if (o_.reportingConnectSucceeded) o_.reportingConnectSucceeded(a.ctx, a.server);

  ConnectResultOutput out;
  out.Status = "connected";
  out.NodeID = a.nodeID;
  out.ProbePassed = true;
  out.Notice = noticeOf(a.server);
  return out;
}

// A failed report stops the tunnel at once; the clean-up then only
// synchronises the kill switch.
base::Error ConnectRoad::reportAttemptAfterProbe(ConnectAttempt& a) {
  if (a.analytics) a.analytics->Stage = "report";
  updateEvidence(a.evidence, [&](auto& r) { r.ConnectSentAt = now(); });
  auto rep = o_.reportConnect(a.ctx, a.request, a.ownership);
  if (!rep) {
    a.reported = ownedConnectMayHaveCommitted(rep.error(), a.request.RequestID);
    // The attempt's context may be the very reason the report failed, so the stop runs detached
    // from it, with up to 30 seconds of its own.
    auto [stopCtx, cancel] = base::WithTimeout(base::WithoutCancel(a.ctx), 30s, *o_.clock);
    base::ScopedCancel done(cancel);
    const base::Error stopErr =
        o_.stopTunnel ? o_.stopTunnel(stopCtx, StopTrigger::kConnectReportFailed, DisconnectReason::kProbeFailed)
                      : base::Error();
    // Cleared whatever the stop returned; otherwise stopAfterFailure would stop the tunnel a
    // second time.
    a.tunnelStarted = false;
    if (o_.handleNodeError) o_.handleNodeError(a.ctx, rep.error(), a.nodeID);
    base::Error err = rep.error();
    // The marker error lets callers tell a tunnel that may still be up from a plain report
    // failure.
    if (stopErr) err = joinErrors({err, ErrTunnelCleanupIncomplete, stopErr});
    return err;
  }
  a.reported = true;
  a.connectionID = rep->connectionID;
  a.qualityProbe = rep->qualityProbe;
  a.record.ConnectionID = a.connectionID;
  a.record.RequestID = a.request.RequestID;  // an ownership retry sent a new one
  // The connection's time counts from the accepted report, not from the tunnel start or the probe.
  a.record.StartedAt = now();
  if (o_.setActiveConnection) o_.setActiveConnection(a.record);
  a.activeSet = true;
  return {};
}

// The tunnel stopped (or, when none was started, the kill switch handed
// back); a stop that did not complete joins the error.
void ConnectRoad::stopAfterFailure(ConnectAttempt& a, base::Error& err) {
  auto [stopCtx, cancel] = base::WithTimeout(base::WithoutCancel(a.ctx), 30s, *o_.clock);
  base::ScopedCancel done(cancel);
  if (a.tunnelStarted) {
    const base::Error stopErr = o_.stopTunnel ? o_.stopTunnel(stopCtx, a.stopTrigger, a.failureReason) : base::Error();
    // The original error stays in the joined one, so the cause of the failure can still be
    // recognised. A stop hook that is absent counts as a completed stop.
    if (stopErr) err = joinErrors({err, ErrTunnelCleanupIncomplete, stopErr});
  } else if (o_.syncKillSwitch) {
    (void)o_.syncKillSwitch(stopCtx, KillSwitchMode::kDisconnected);
  }
}

// The order matters: take back the active record, stop the tunnel, send the held-back report, then
// tell the service. The reason sent with the disconnect is the one attemptProbeFailed chose, if
// the probe failed.
base::Error ConnectRoad::cleanUpAttempt(ConnectAttempt& a, base::Error err) {
  if (a.ctx.Done()) {
    updateEvidence(a.evidence, [](auto& r) { r.FailureReason = AttemptFailure::kCandidateTimeout; });
  }
  // Reported without an active record, as after a lost answer: a disconnect is due. With an active
  // record it is due only if this call takes that record; if there is none left to take, only
  // pending disconnects are retried. An unreported attempt sends nothing.
  bool sendDisconnect = a.reported && !a.activeSet;
  if (a.activeSet && o_.takeActiveConnection && o_.takeActiveConnection()) sendDisconnect = true;
  stopAfterFailure(a, err);
  // Held back only when the report needs a completed stop and the stop was incomplete; a report
  // without that need goes out in either case.
  if (a.afterTeardown && !(a.afterTeardownNeedsStop && base::Is(err, ErrTunnelCleanupIncomplete))) {
    a.afterTeardown();
  }
  // Added once, so that callers see the timeout or cancel beside the cause. A prohibited error is
  // left alone.
  if (a.ctx.Done() && !base::Is(err, a.ctx.Err()) && !prohibited(err)) err = joinErrors({err, a.ctx.Err()});
  // The five seconds start after the stop, so a stop that used up its 30 seconds does not shorten
  // the time for the disconnect.
  auto [repCtx, cancel] = base::WithTimeout(base::WithoutCancel(a.ctx), 5s, *o_.clock);
  base::ScopedCancel done(cancel);
  if (sendDisconnect && o_.reportDisconnect) {
    o_.reportDisconnect(repCtx, a.connectionID, a.request.RequestID, std::string(base::ToWire(a.failureReason)),
                        a.request);
  } else if (!sendDisconnect && a.reported && o_.retryPendingDisconnects) {
    o_.retryPendingDisconnects(repCtx);
  }
  return err;
}

}  // namespace tavro::desktop
