// Connect sequence: the candidates of a connect one after the other, each as
// one prepared attempt (configuration, optional first report, tunnel start,
// reachability probe through the engine's SOCKS5 entry, report, active
// record), with the clean-up of a failed attempt.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "access/policy.h"
#include "appconfig/manager.h"
#include "config/preparer.h"
#include "desktop/app.h"
#include "desktop/daemon_install.h"
#include "desktop/fast_switch.h"
#include "desktop/helpers.h"
#include "desktop/records_servers.h"
#include "desktop/report_rules.h"
#include "desktop/session_hooks.h"
#include "desktop/settings.h"
#include "ids/ids.h"
#include "netintel/network_intel_gate.h"
#include "netintel/server_clock.h"
#include "networkstatus/network_status.h"
#include "service/network/local_prefixes.h"

namespace tavro::desktop {

namespace {

using namespace std::chrono_literals;

int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The support line of one preparation step: its time and what is left of the
// context's deadline (-1 without one).
std::string preparationBudgetLine(const base::Context& ctx, const std::string& step, base::Duration elapsed) {
  int64_t remaining = -1;
  if (auto left = ctx.Remaining()) remaining = std::max<int64_t>(0, millis(*left));
  const base::Error err = ctx.Err();
  const char* state = !err                                       ? "active"
                      : base::Is(err, base::ErrDeadlineExceeded) ? "deadline_exceeded"
                                                                 : "cancelled";
  return fmt::format("connect preparation step={} elapsed_ms={} budget_remaining_ms={} context={}", step,
                     millis(elapsed), remaining, state);
}

std::string serverName(const api::GroupedServer& s) { return localizedServerName(s.Name, s.NameI18n); }

// The key of the first section holding the node; empty without one.
std::string sectionKeyOf(const ServerSnapshot& snapshot, const std::string& nodeID) {
  for (const auto& section : snapshot.sections) {
    for (const auto& s : section.Servers) {
      if (access::NodeID(s) == nodeID) return section.Key;
    }
  }
  return "";
}

std::optional<NodeNoticeOutput> noticeOf(const api::GroupedServer& s) {
  if (!s.Display || !s.Display->Reliability) return std::nullopt;
  const auto& r = *s.Display->Reliability;
  if (!r.NoticeRequired || !*r.NoticeRequired) return std::nullopt;
  return NodeNoticeOutput{r.NoticeCode, r.Title, r.Message};
}

}  // namespace

base::Result<ConnectResultOutput> App::connectSequence(const base::Context& ctx, const ServerSnapshot& snapshot,
                                                       const std::vector<api::GroupedServer>& candidates,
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
    if (r) {
      setProgress([](ConnectProgressOutput& p) {
        p = ConnectProgressOutput{};
        p.Phase = ConnectPhase::kIdle;
      });
      writeDiagnosticLog("connect completed node_id=" + access::NodeID(c) + " switched=" + (i > 0 ? "true" : "false"));
      r->Switched = i > 0;
      r->TriedNodes = count;
      recordAutomaticSwitches(static_cast<int64_t>(i));
      return r;
    }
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
  if (IsSandboxPermission(last)) {
    setProgress([](ConnectProgressOutput& p) {
      p = ConnectProgressOutput{};
      p.Phase = ConnectPhase::kIdle;
    });
    return base::Fail(wrapError(last));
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
    return base::Fail(e.AsError());
  }
  return base::Fail(wrapError(last ? last : ctx.Err()));
}

base::Result<ConnectResultOutput> App::connectOnce(const base::Context& ctx, const ServerSnapshot& snapshot,
                                                   bool switched, const api::GroupedServer& server) {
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
  return reachability::Prober(std::move(o)).Run(ctx);
}

base::Result<ConnectResultOutput> App::connectPrepared(const base::Context& parent, const ServerSnapshot& snapshot,
                                                       bool switched, base::Duration budget,
                                                       const api::GroupedServer& server) {
  const uint64_t generation = currentGeneration();
  const std::string nodeID = access::NodeID(server);
  const base::SteadyTime began = clock_->Steady();
  auto journal = [&](const std::string& level, const std::string& cat, const std::string& event,
                     const std::string& connID, json::Value fields) {
    logging::Record r;
    r.Level = level;
    r.Cat = cat;
    r.Event = event;
    r.NodeID = nodeID;
    r.ConnID = connID;
    r.Fields = std::move(fields);
    recordDiagnostic(r);
  };
  journal("info", "connect", "connect_start", "", json::Value{{"budget_ms", millis(budget)}});

  const access::Category category = access::CategoryOf(server);
  ReportingConnectRecord* rec = reportingConnectRecord(parent);
  if (rec) {
    rec->Stage = "config";
    rec->NodeType = std::string(base::ToWire(access::CategoryOfDisplay(server.Display)));
    rec->Attempt = static_cast<int>(GetConnectProgress(parent)->Attempt);
  }
  auto settings = loadDesktopSettings();
  const DesktopSettingsOutput s = settings ? *settings : DesktopSettingsOutput{};
  config::XrayBuilder builder;
  builder.AllowLAN = s.AllowLANEnabled;
  builder.KillSwitch = s.KillSwitchEnabled;
  const auto resolvers = dnsServersForOption(s.DNSOption);
  builder.DNSServers.assign(resolvers.begin(), resolvers.end());
  // The host's own networks go direct; this platform has no separate direct
  // send-through address, only the interface of the default route.
  auto recordPreparationBudget = [&](const base::Context& c, const std::string& name, base::SteadyTime began) {
    writeDiagnosticLog(preparationBudgetLine(c, name, clock_->Steady() - began));
  };
  base::SteadyTime step = clock_->Steady();
  if (hostNetwork_) builder.LocalNetworkPrefixes = service::network::LocalNetworkPrefixes(parent);
  recordPreparationBudget(parent, "host_discovery", step);
  step = clock_->Steady();
  recordPreparationBudget(parent, "direct_route", step);
  builder.DirectInterface = DirectOutboundInterface();

  base::Context ctx = parent;
  base::CancelFunc cancelBudget;
  if (budget > base::Duration{0}) {
    auto [c, cancel] = base::WithTimeout(parent, budget, *clock_);
    ctx = c;
    cancelBudget = cancel;
  }
  base::ScopedCancel budgetDone(cancelBudget);
  std::string connectionID;
  auto outcome = [&](const base::Result<ConnectResultOutput>& r) {
    const int64_t elapsed = millis(clock_->Steady() - began);
    if (r) {
      journal("info", "connect", "connect_ok", connectionID,
              json::Value{{"elapsed_ms", elapsed}, {"budget_ms", millis(budget)}});
    } else {
      journal("error", "connect", "connect_failed", connectionID,
              json::Value{{"elapsed_ms", elapsed},
                          {"budget_ms", millis(budget)},
                          {"deadline_exceeded", base::Is(ctx.Err(), base::ErrDeadlineExceeded)},
                          {"probe_failed", base::Is(r.error(), ErrTunnelProbeFailed)}});
    }
    return r;
  };
  if (ctx.Done()) return outcome(base::Fail(ctx.Err()));

  const auto evidence = static_cast<uint64_t>(
      beginConnectionAttempt(nodeID, budget > base::Duration{0} ? ConnectMode::kAuto : ConnectMode::kManual,
                             base::Time::FromSys(clock_->Now())));

  // Preparation.
  config::ConnectionPreparation prep;
  config::ConnectionPreparerOptions preparerOptions = connectionPreparer_->Options();
  preparerOptions.xrayBuilder = builder;
  const config::ConnectionPreparer preparer(std::move(preparerOptions));
  step = clock_->Steady();
  base::Error prepErr = authed(ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) -> base::Error {
    auto p = preparer.Prepare(c, nodeID);
    if (!p) return p.error();
    prep = std::move(*p);
    return {};
  });
  recordPreparationBudget(ctx, "config", step);
  updateConnectionAttempt(evidence, [&](auto& r) { r.ConfigCompletedAt = base::Time::FromSys(clock_->Now()); });
  if (prepErr) {
    updateConnectionAttempt(evidence, [](auto& r) {
      r.TerminalState = AttemptState::kFailed;
      r.FailureReason = AttemptFailure::kConfigFailed;
    });
    handleNodeError(ctx, prepErr, nodeID);
    base::Error classified = classifyConnectFailure(ctx, prepErr);
    writeDiagnosticLog("connect prepare_error node_id=" + nodeID + " err=" + classified.Text());
    if (ctx.Done() && !prohibitedRecoveryError(classified)) classified = joinErrors({classified, ctx.Err()});
    return outcome(base::Fail(classified));
  }

  setProgress([](ConnectProgressOutput& p) { p.Phase = ConnectPhase::kConnecting; });
  api::ConnectRequest request = prep.Connect;
  const bool ownership = appConfig_ && appConfig_->Current().Flags.ConnectionOwnershipEnabled;
  if (ownership) request.RequestID = ids::NewUUID();

  // Working state read by the clean-up.
  bool reported = false;
  bool activeSet = false;
  bool tunnelStarted = false;
  std::string stopTrigger = "connect-failed";
  DisconnectReason failureReason = DisconnectReason::kProbeFailed;
  std::optional<api::QualityProbe> qualityProbe;
  // A node report that waits for the tunnel's stop; some only run when the
  // stop completed.
  std::function<void()> afterTeardown;
  bool afterTeardownNeedsStop = false;

  auto cleanup = [&](base::Error err) -> base::Result<ConnectResultOutput> {
    if (ctx.Done())
      updateConnectionAttempt(evidence, [](auto& r) { r.FailureReason = AttemptFailure::kCandidateTimeout; });
    bool sendDisconnect = reported && !activeSet;
    if (activeSet && takeActiveConnection()) sendDisconnect = true;
    {
      auto [stopCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), 30s);
      base::ScopedCancel done(cancel);
      if (tunnelStarted) {
        auto [out, stopErr] = stopTunnel(stopCtx, stopTrigger, failureReason);
        (void)out;
        if (stopErr) err = joinErrors({err, ErrTunnelCleanupIncomplete, stopErr});
      } else {
        (void)syncKillSwitch(stopCtx, KillSwitchMode::kDisconnected);
      }
    }
    if (afterTeardown && !(afterTeardownNeedsStop && base::Is(err, ErrTunnelCleanupIncomplete))) afterTeardown();
    if (ctx.Done() && !base::Is(err, ctx.Err()) && !prohibitedRecoveryError(err)) err = joinErrors({err, ctx.Err()});
    {
      auto [repCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), 5s);
      base::ScopedCancel done(cancel);
      if (sendDisconnect) {
        reportDisconnectBestEffort(repCtx, connectionID, request.RequestID, std::string(base::ToWire(failureReason)),
                                   request);
      } else if (reported) {
        (void)retryPendingDisconnects(repCtx);
      }
    }
    return outcome(base::Fail(err));
  };

  const bool wireguard = prep.Server.IsWireGuard();
  if (category == access::Category::kFreeShared || wireguard) {
    if (rec) rec->Stage = "report";
    updateConnectionAttempt(evidence, [&](auto& r) { r.ConnectSentAt = base::Time::FromSys(clock_->Now()); });
    auto rep = reportConnect(ctx, request, ownership);
    if (!rep) {
      reported = ownedConnectMayHaveCommitted(rep.error(), request.RequestID);
      handleNodeError(ctx, rep.error(), nodeID);
      return cleanup(rep.error());
    }
    reported = true;
    connectionID = rep->connectionID;
    qualityProbe = rep->qualityProbe;
  }

  if (rec) rec->Stage = "tunnel";
  ipc::StartTunnelParams params;
  params.bypass_hosts = controlPlaneHosts();
  if (appConfig_) params.probe_targets = appConfig_->Current().ProbeTargets;
  // Every connect outside the auto-select pool asks for keep-connected.
  const bool inPool = ctx.Value(autoSelectModeKey) && *ctx.Value(autoSelectModeKey);
  params.auto_select = inPool;
  params.keep_connected = !inPool || sameTunnelRecoveryRequired();
  params.allow_lan = s.AllowLANEnabled;
  params.kill_switch = s.KillSwitchEnabled;
  params.node_id = nodeID;
  params.connection_id = connectionID;
  if (wireguard) {
    params.protocol = "wireguard";
    params.config_json = prep.WireGuardConfig;
  } else {
    auto routed = preparer.PrepareRouting(ctx, prep.Server);
    if (!routed) return cleanup(routed.error());
    params.config_json = routed->Document;
    params.routing = routingSelection(routed->Preferences);
  }

  prepareControlPlaneDNS(ctx);
  tunnelStarted = true;
  const base::SteadyTime tunnelStart = clock_->Steady();
  auto started = startTunnelAttempt(ctx, evidence, params);
  if (!started) {
    writeDiagnosticLog("connect start_tunnel_error=" + started.error().Text());
    base::Error e = started.error();
    if (ctx.Done()) {
      e = ctx.Err();
    } else if (!base::Is(e, base::ErrDeadlineExceeded) && !base::Is(e, base::ErrCanceled)) {
      e = classifyTunnelStartFailure(ctx, e);
    }
    return cleanup(e);
  }
  journal("info", "connect", "tunnel_up", connectionID,
          json::Value{{"elapsed_ms", millis(clock_->Steady() - began)}, {"budget_ms", millis(budget)}});
  // Later requests dial again, through the routes the tunnel set up.
  if (const auto& transport = apiClient_->transport()) transport->CloseIdleConnections();

  ActiveConnection record;
  record.NodeID = nodeID;
  record.Name = localizedServerName(prep.Server.Name, prep.Server.NameI18n);
  const std::string country = firstNonEmpty({prep.Server.CountryCode, prep.Server.Country, server.Country});
  record.Country = normalizeCountryCode(country);
  record.CountryCode = record.Country;
  record.City = category == access::Category::kFreeShared ? "" : prep.Server.City;
  record.Protocol = prep.Server.Protocol;
  record.Endpoint = EndpointFingerprint(prep.Server);
  record.Category = base::ToWire(category);
  record.SectionKey = sectionKeyOf(snapshot, nodeID);
  record.ConnectionID = connectionID;
  record.RequestID = request.RequestID;
  record.DeviceID = request.DeviceID;
  record.StartedAt = base::Time::FromSys(clock_->Now());
  record.Generation = currentGeneration();
  if (reported) {
    setActiveConnection(record);
    activeSet = true;
  }

  // A stall seen on an earlier tunnel says nothing about this one.
  if (stallDetector_) stallDetector_->Reset();
  setProgress([](ConnectProgressOutput& p) { p.Phase = ConnectPhase::kProbing; });
  updateConnectionAttempt(evidence, [&](auto& r) { r.R1StartedAt = base::Time::FromSys(clock_->Now()); });
  if (rec) rec->Stage = "probe";
  const base::SteadyTime probeBegan = clock_->Steady();
  reachability::Result probe;
  std::string fastStage;
  base::Duration fastDelay{0};
  if (wireguard) {
    probe = runTunnelProbe(ctx, true);
  } else if (initialFastSwitchApplies(ctx, category, budget)) {
    auto fe = probeWithFastEvidence(ctx, tunnelStart);
    probe = std::move(fe.result);
    fastStage = fe.stage;
    fastDelay = fe.delay;
  } else {
    probe = runTunnelProbe(ctx, false);
  }
  {
    json::Value f{{"ok", probe.passed},
                  {"successes", probe.SuccessCount()},
                  {"ms", millis(clock_->Steady() - probeBegan)},
                  {"stage", "r1"}};
    if (!fastStage.empty()) f["fast_evidence"] = fastStage;
    journal("info", "probe", "probe_result", connectionID, std::move(f));
  }
  updateConnectionAttempt(evidence, [&](auto& r) {
    r.R1CompletedAt = base::Time::FromSys(clock_->Now());
    r.Probe = probe.ToJson();
    if (!probe.passed) r.FailureReason = AttemptFailure::kProbeFailed;
  });
  if (!probe.passed) captureProbeFailureDiagnostics(ctx, probe);

  if (ctx.Done()) return cleanup(ctx.Err());
  if (probeJournal_) {
    ProbeRecord pr;
    pr.at = base::Time::FromSys(clock_->Now());
    pr.nodeId = nodeID;
    pr.nodeName = record.Name;
    pr.networkType = currentNetworkType();
    pr.result = probe.ToJson();
    pr.verdict = probe.passed ? "pass" : "fail";
    probeJournal_->Add(std::move(pr));
  }

  if (!probe.passed) {
    // The network or this device's clock is at fault rather than the node.
    auto clockFailureFromProbe = [&](const std::string& message) -> base::Error {
      if (auto gate = networkIntel_.gate()) return gate->ClockFailureFromProbe(message);
      auto f = networkstatus::NewFailure(networkstatus::Code::kClockWrong, {}, apiClient_->ActiveBaseURL(),
                                         base::Error::New(message));
      f->Evidence = std::string(api::kEvidenceProbeCertDate);
      return networkstatus::FailureError(f);
    };
    base::Error deviceFault = apiClient_->gate().CheckNetwork(ctx);
    if (!deviceFault) {
      if (auto certificate = probe.CertificateTimeFailure()) deviceFault = clockFailureFromProbe(*certificate);
    }
    if (deviceFault) {
      stopTrigger = "network-changed";
      failureReason = DisconnectReason::kNetworkChanged;
      logNetworkFailure(deviceFault);
      return cleanup(wrapError(deviceFault));
    }
    std::string sharedStage;
    if (probe.distinct_success > 0) {
      reportQualityFailure(ctx, qualityProbe, connectionID, nodeID, request.DeviceID, "https_probe_failed");
    }
    if (category == access::Category::kFreeShared) {
      if (!wireguard && probe.distinct_success == 0) {
        SharedFailure shared =
            sharedFailureAfterTeardown(ctx, qualityProbe, connectionID, nodeID, evidence, request.DeviceID, generation);
        sharedStage = shared.stage;
        afterTeardown = std::move(shared.report);
        afterTeardownNeedsStop = true;
      }
    } else if (!qualityProbe) {
      auto [statusCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), 2s, *clock_);
      base::ScopedCancel done(cancel);
      if (auto status = ipcClient_->GetStatus(statusCtx)) {
        const std::string stage = independentFailureStage(status->core_failure, probe.distinct_success);
        if (!stage.empty()) {
          const base::Time failedAt = base::Time::FromSys(clock_->Now());
          afterTeardown = [this, nodeID, device = request.DeviceID, stage, failedAt] {
            reportIndependentFailureAsync("initial_connect", nodeID, "", device, stage, failedAt);
          };
        }
      }
    }
    writeDiagnosticLog("connect probe_failed node_id=" + nodeID +
                       (sharedStage.empty() ? std::string() : " failure_stage=" + sharedStage));
    stopTrigger = "probe-failed";
    failureReason = switched ? DisconnectReason::kAutoSwitch : DisconnectReason::kProbeFailed;
    if (!fastStage.empty()) return cleanup(InitialFastSwitchError(fastStage, fastDelay));
    return cleanup(ErrTunnelProbeFailed);
  }

  if (!reported) {
    if (rec) rec->Stage = "report";
    updateConnectionAttempt(evidence, [&](auto& r) { r.ConnectSentAt = base::Time::FromSys(clock_->Now()); });
    auto rep = reportConnect(ctx, request, ownership);
    if (!rep) {
      reported = ownedConnectMayHaveCommitted(rep.error(), request.RequestID);
      auto [stopCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), 30s);
      base::ScopedCancel done(cancel);
      auto [out, stopErr] = stopTunnel(stopCtx, "connect-report-failed", DisconnectReason::kProbeFailed);
      (void)out;
      tunnelStarted = false;
      handleNodeError(ctx, rep.error(), nodeID);
      base::Error err = rep.error();
      if (stopErr) err = joinErrors({err, ErrTunnelCleanupIncomplete, stopErr});
      return cleanup(err);
    }
    reported = true;
    connectionID = rep->connectionID;
    qualityProbe = rep->qualityProbe;
    record.ConnectionID = connectionID;
    record.RequestID = request.RequestID;  // an ownership retry sent a new one
    record.StartedAt = base::Time::FromSys(clock_->Now());
    setActiveConnection(record);
    activeSet = true;
  }
  reportQualitySuccess(ctx, qualityProbe, connectionID, nodeID, request.DeviceID);
  const int64_t successes = probe.SuccessCount();
  updateActiveConnection([&](ActiveConnection& a) { a.ProbeSuccess = successes; });
  (void)retryPendingDisconnects(ctx);
  retryPendingObservations();
  if (ctx.Done()) return cleanup(ctx.Err());
  recordRecentServer(ctx, generation, server);
  reportingConnectSucceeded(ctx, server);

  ConnectResultOutput out;
  out.Status = "connected";
  out.NodeID = nodeID;
  out.ProbePassed = true;
  out.Notice = noticeOf(server);
  return outcome(out);
}

}  // namespace tavro::desktop
