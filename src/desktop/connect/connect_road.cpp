// One prepared attempt: configuration, optional first report, tunnel start,
// reachability probe through the engine's SOCKS5 entry, report, active
// record, and the clean-up of a failed attempt. Each step reads and writes
// the attempt's working state (ConnectAttempt).
#include "desktop/connect/connect_road.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "appconfig/manager.h"
#include "desktop/connect/auto_select_mode.h"
#include "desktop/fast_switch.h"
#include "desktop/helpers.h"
#include "desktop/report_rules.h"
#include "desktop/session_hooks.h"
#include "desktop/settings/desktop_settings.h"
#include "ids/ids.h"
#include "netintel/network_intel_gate.h"
#include "networkstatus/network_status.h"
#include "service/network/local_prefixes.h"
#include "desktop/attempt_evidence.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/health/quality_report.h"
#include "desktop/kill_switch.h"
#include "desktop/stop/tunnel_stop.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/health/node_observations.h"
#include "desktop/recovery/recovery_switch.h"
#include "desktop/daemon_install.h"

namespace tavro::desktop {

namespace {

using namespace std::chrono_literals;

int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

base::Time now(base::Clock& clock) { return base::Time::FromSys(clock.Now()); }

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

// The key of the first section holding the node; empty without one.
std::string sectionKeyOf(const ServerSnapshot& snapshot, const std::string& nodeID) {
  for (const auto& section : snapshot.sections) {
    for (const auto& s : section.Servers) {
      if (access::NodeID(s) == nodeID) return section.Key;
    }
  }
  return "";
}

std::optional<NodeNoticeOutput> noticeOf(const apirecords::GroupedServer& s) {
  if (!s.Display || !s.Display->Reliability) return std::nullopt;
  const auto& r = *s.Display->Reliability;
  if (!r.NoticeRequired || !*r.NoticeRequired) return std::nullopt;
  return NodeNoticeOutput{r.NoticeCode, r.Title, r.Message};
}

}  // namespace

base::Result<ConnectResultOutput> App::connectPrepared(const base::Context& parent, const ServerSnapshot& snapshot,
                                                       bool switched, base::Duration budget,
                                                       const apirecords::GroupedServer& server) {
  ConnectAttempt a(snapshot, server, switched, budget);
  beginAttempt(a, parent);
  base::ScopedCancel budgetDone(a.cancelBudget);
  return attemptOutcome(a, runAttempt(a));
}

void App::journalAttempt(const ConnectAttempt& a, const std::string& level, const std::string& cat,
                         const std::string& event, json::Value fields) {
  logging::Record r;
  r.Level = level;
  r.Cat = cat;
  r.Event = event;
  r.NodeID = a.nodeID;
  r.ConnID = a.connectionID;
  r.Fields = std::move(fields);
  recordDiagnostic(r);
}

void App::recordPreparationBudget(const base::Context& ctx, const std::string& step, base::SteadyTime began) {
  writeDiagnosticLog(preparationBudgetLine(ctx, step, clock_->Steady() - began));
}

void App::beginAttempt(ConnectAttempt& a, const base::Context& parent) {
  a.generation = currentGeneration();
  a.nodeID = access::NodeID(a.server);
  a.began = clock_->Steady();
  journalAttempt(a, "info", "connect", "connect_start", json::Value{{"budget_ms", millis(a.budget)}});

  a.category = access::CategoryOf(a.server);
  a.analytics = reportingConnectRecord(parent);
  if (a.analytics) {
    a.analytics->Stage = "config";
    a.analytics->NodeType = std::string(base::ToWire(access::CategoryOfDisplay(a.server.Display)));
    a.analytics->Attempt = static_cast<int>(GetConnectProgress(parent)->Attempt);
  }
  auto settings = loadDesktopSettings();
  a.settings = settings ? *settings : DesktopSettingsOutput{};
  a.builder.AllowLAN = a.settings.AllowLANEnabled;
  a.builder.KillSwitch = a.settings.KillSwitchEnabled;
  const auto resolvers = dnsServersForOption(a.settings.DNSOption);
  a.builder.DNSServers.assign(resolvers.begin(), resolvers.end());
  prepareConnectionSession(a, parent);

  a.ctx = parent;
  if (a.budget > base::Duration{0}) {
    auto [c, cancel] = base::WithTimeout(parent, a.budget, *clock_);
    a.ctx = c;
    a.cancelBudget = cancel;
  }
}

// The host's own networks go direct; this platform has no separate direct
// send-through address, only the interface of the default route.
void App::prepareConnectionSession(ConnectAttempt& a, const base::Context& parent) {
  base::SteadyTime step = clock_->Steady();
  if (hostNetwork_) a.builder.LocalNetworkPrefixes = service::network::LocalNetworkPrefixes(parent);
  recordPreparationBudget(parent, "host_discovery", step);
  step = clock_->Steady();
  recordPreparationBudget(parent, "direct_route", step);
  a.builder.DirectInterface = DirectOutboundInterface();
}

base::Result<ConnectResultOutput> App::attemptOutcome(const ConnectAttempt& a,
                                                      base::Result<ConnectResultOutput> result) {
  const int64_t elapsed = millis(clock_->Steady() - a.began);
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

base::Result<ConnectResultOutput> App::runAttempt(ConnectAttempt& a) {
  if (a.ctx.Done()) return base::Fail(a.ctx.Err());
  a.evidence = static_cast<uint64_t>(beginConnectionAttempt(
      a.nodeID, a.budget > base::Duration{0} ? ConnectMode::kAuto : ConnectMode::kManual, now(*clock_)));
  if (base::Error e = prepareAttempt(a)) return base::Fail(e);

  setProgress([](ConnectProgressOutput& p) { p.Phase = ConnectPhase::kConnecting; });
  a.request = a.prep.Connect;
  a.ownership = appConfig_ && appConfig_->Current().Flags.ConnectionOwnershipEnabled;
  if (a.ownership) a.request.RequestID = ids::NewUUID();
  a.wireguard = a.prep.Server.IsWireGuard();
  // From here on every failure is cleaned up.
  auto result = connectPreparedNode(a);
  if (!result) return base::Fail(cleanUpAttempt(a, result.error()));
  return result;
}

base::Error App::prepareAttempt(ConnectAttempt& a) {
  config::ConnectionPreparerOptions preparerOptions = connectionPreparer_->Options();
  preparerOptions.xrayBuilder = a.builder;
  a.preparer.emplace(std::move(preparerOptions));
  const base::SteadyTime step = clock_->Steady();
  base::Error err = authed(a.ctx, auth::EndpointClass::kWrite, [&](const base::Context& c) -> base::Error {
    auto p = a.preparer->Prepare(c, a.nodeID);
    if (!p) return p.error();
    a.prep = std::move(*p);
    return {};
  });
  recordPreparationBudget(a.ctx, "config", step);
  updateConnectionAttempt(a.evidence, [&](auto& r) { r.ConfigCompletedAt = now(*clock_); });
  if (!err) return {};

  updateConnectionAttempt(a.evidence, [](auto& r) {
    r.TerminalState = AttemptState::kFailed;
    r.FailureReason = AttemptFailure::kConfigFailed;
  });
  handleNodeError(a.ctx, err, a.nodeID);
  base::Error classified = classifyConnectFailure(a.ctx, err);
  writeDiagnosticLog("connect prepare_error node_id=" + a.nodeID + " err=" + classified.Text());
  if (a.ctx.Done() && !prohibitedRecoveryError(classified)) classified = joinErrors({classified, a.ctx.Err()});
  return classified;
}

base::Result<ConnectResultOutput> App::connectPreparedNode(ConnectAttempt& a) {
  if (a.category == access::Category::kFreeShared || a.wireguard) {
    if (base::Error e = reportAttemptFirst(a)) return base::Fail(e);
  }
  if (base::Error e = fillTunnelParams(a)) return base::Fail(e);
  if (base::Error e = startAttemptTunnel(a)) return base::Fail(e);
  buildAttemptRecord(a);
  probeAttempt(a);
  if (a.ctx.Done()) return base::Fail(a.ctx.Err());
  journalAttemptProbe(a);
  if (!a.probe.passed) return base::Fail(attemptProbeFailed(a));
  return attemptProbePassed(a);
}

base::Error App::reportAttemptFirst(ConnectAttempt& a) {
  if (a.analytics) a.analytics->Stage = "report";
  updateConnectionAttempt(a.evidence, [&](auto& r) { r.ConnectSentAt = now(*clock_); });
  auto rep = reportConnect(a.ctx, a.request, a.ownership);
  if (!rep) {
    a.reported = ownedConnectMayHaveCommitted(rep.error(), a.request.RequestID);
    handleNodeError(a.ctx, rep.error(), a.nodeID);
    return rep.error();
  }
  a.reported = true;
  a.connectionID = rep->connectionID;
  a.qualityProbe = rep->qualityProbe;
  return {};
}

base::Error App::fillTunnelParams(ConnectAttempt& a) {
  if (a.analytics) a.analytics->Stage = "tunnel";
  ipc::StartTunnelParams& params = a.params;
  params.bypass_hosts = controlPlaneHosts();
  if (appConfig_) params.probe_targets = appConfig_->Current().ProbeTargets;
  // Every connect outside the auto-select pool asks for keep-connected.
  const bool inPool = a.ctx.Value(autoSelectModeKey) && *a.ctx.Value(autoSelectModeKey);
  params.auto_select = inPool;
  params.keep_connected = !inPool || sameTunnelRecoveryRequired();
  params.allow_lan = a.settings.AllowLANEnabled;
  params.kill_switch = a.settings.KillSwitchEnabled;
  params.node_id = a.nodeID;
  params.connection_id = a.connectionID;
  if (a.wireguard) {
    params.protocol = "wireguard";
    params.config_json = a.prep.WireGuardConfig;
    return {};
  }
  auto routed = a.preparer->PrepareRouting(a.ctx, a.prep.Server);
  if (!routed) return routed.error();
  params.config_json = routed->Document;
  params.routing = routingSelection(routed->Preferences);
  return {};
}

base::Error App::startAttemptTunnel(ConnectAttempt& a) {
  prepareControlPlaneDNS(a.ctx);
  a.tunnelStarted = true;
  a.tunnelStart = clock_->Steady();
  auto started = startTunnelAttempt(a.ctx, a.evidence, a.params);
  if (!started) {
    writeDiagnosticLog("connect start_tunnel_error=" + started.error().Text());
    base::Error e = started.error();
    if (a.ctx.Done()) {
      e = a.ctx.Err();
    } else if (!base::Is(e, base::ErrDeadlineExceeded) && !base::Is(e, base::ErrCanceled)) {
      e = classifyTunnelStartFailure(a.ctx, e);
    }
    return e;
  }
  journalAttempt(a, "info", "connect", "tunnel_up",
                 json::Value{{"elapsed_ms", millis(clock_->Steady() - a.began)}, {"budget_ms", millis(a.budget)}});
  // Later requests dial again, through the routes the tunnel set up.
  if (const auto& transport = apiClient_->transport()) transport->CloseIdleConnections();
  return {};
}

void App::buildAttemptRecord(ConnectAttempt& a) {
  const apirecords::ServerInfo& node = a.prep.Server;
  ActiveConnection& record = a.record;
  record.NodeID = a.nodeID;
  record.Name = localizedServerName(node.Name, node.NameI18n);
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
  record.StartedAt = now(*clock_);
  record.Generation = currentGeneration();
  if (a.reported) {
    setActiveConnection(record);
    a.activeSet = true;
  }
}

void App::probeAttempt(ConnectAttempt& a) {
  // A stall seen on an earlier tunnel says nothing about this one.
  if (stallDetector_) stallDetector_->Reset();
  setProgress([](ConnectProgressOutput& p) { p.Phase = ConnectPhase::kProbing; });
  updateConnectionAttempt(a.evidence, [&](auto& r) { r.R1StartedAt = now(*clock_); });
  if (a.analytics) a.analytics->Stage = "probe";
  const base::SteadyTime probeBegan = clock_->Steady();
  if (a.wireguard) {
    a.probe = runTunnelProbe(a.ctx, true);
  } else if (initialFastSwitchApplies(a.ctx, a.category, a.budget)) {
    auto fe = probeWithFastEvidence(a.ctx, a.tunnelStart);
    a.probe = std::move(fe.result);
    a.fastStage = fe.stage;
    a.fastDelay = fe.delay;
  } else {
    a.probe = runTunnelProbe(a.ctx, false);
  }
  json::Value f{{"ok", a.probe.passed},
                {"successes", a.probe.SuccessCount()},
                {"ms", millis(clock_->Steady() - probeBegan)},
                {"stage", "r1"}};
  if (!a.fastStage.empty()) f["fast_evidence"] = a.fastStage;
  journalAttempt(a, "info", "probe", "probe_result", std::move(f));
  updateConnectionAttempt(a.evidence, [&](auto& r) {
    r.R1CompletedAt = now(*clock_);
    r.Probe = a.probe.ToJson();
    if (!a.probe.passed) r.FailureReason = AttemptFailure::kProbeFailed;
  });
  if (!a.probe.passed) captureProbeFailureDiagnostics(a.ctx, a.probe);
}

void App::journalAttemptProbe(const ConnectAttempt& a) {
  if (!probeJournal_) return;
  ProbeRecord pr;
  pr.at = now(*clock_);
  pr.nodeId = a.nodeID;
  pr.nodeName = a.record.Name;
  pr.networkType = currentNetworkType();
  pr.result = a.probe.ToJson();
  pr.verdict = a.probe.passed ? "pass" : "fail";
  probeJournal_->Add(std::move(pr));
}

// The network or this device's clock is at fault rather than the node: the
// network gate's failure, or the probe's certificate-time failure.
base::Error App::attemptDeviceFault(const ConnectAttempt& a) {
  if (base::Error gateFault = apiClient_->gate().CheckNetwork(a.ctx)) return gateFault;
  auto certificate = a.probe.CertificateTimeFailure();
  if (!certificate) return {};
  if (auto gate = networkIntel_.gate()) return gate->ClockFailureFromProbe(*certificate);
  auto f = networkstatus::NewFailure(networkstatus::Code::kClockWrong, {}, apiClient_->ActiveBaseURL(),
                                     base::Error::New(*certificate));
  f->Evidence = std::string(netintel::kEvidenceProbeCertDate);
  return networkstatus::FailureError(f);
}

base::Error App::attemptProbeFailed(ConnectAttempt& a) {
  if (base::Error deviceFault = attemptDeviceFault(a)) {
    a.stopTrigger = StopTrigger::kNetworkChanged;
    a.failureReason = DisconnectReason::kNetworkChanged;
    logNetworkFailure(deviceFault);
    return wrapError(deviceFault);
  }
  if (a.probe.distinct_success > 0) {
    reportQualityFailure(a.ctx, a.qualityProbe, a.connectionID, a.nodeID, a.request.DeviceID, "https_probe_failed");
  }
  std::string sharedStage;
  if (a.category == access::Category::kFreeShared) {
    if (!a.wireguard && a.probe.distinct_success == 0) {
      SharedFailure shared = sharedFailureAfterTeardown(a.ctx, a.qualityProbe, a.connectionID, a.nodeID,
                                                        a.evidence, a.request.DeviceID, a.generation);
      sharedStage = shared.stage;
      a.afterTeardown = std::move(shared.report);
      a.afterTeardownNeedsStop = true;
    }
  } else if (!a.qualityProbe) {
    arrangeIndependentFailureReport(a);
  }
  writeDiagnosticLog("connect probe_failed node_id=" + a.nodeID +
                     (sharedStage.empty() ? std::string() : " failure_stage=" + sharedStage));
  a.stopTrigger = StopTrigger::kProbeFailed;
  a.failureReason = a.switched ? DisconnectReason::kAutoSwitch : DisconnectReason::kProbeFailed;
  if (!a.fastStage.empty()) return InitialFastSwitchError(a.fastStage, a.fastDelay);
  return ErrTunnelProbeFailed;
}

// The daemon's view of why the core failed, reported once the tunnel is down.
void App::arrangeIndependentFailureReport(ConnectAttempt& a) {
  auto [statusCtx, cancel] = base::WithTimeout(base::WithoutCancel(a.ctx), 2s, *clock_);
  base::ScopedCancel done(cancel);
  auto status = ipcClient_->GetStatus(statusCtx);
  if (!status) return;
  const std::string stage = independentFailureStage(status->core_failure, a.probe.distinct_success);
  if (stage.empty()) return;
  const base::Time failedAt = now(*clock_);
  a.afterTeardown = [this, nodeID = a.nodeID, device = a.request.DeviceID, stage, failedAt] {
    reportIndependentFailureAsync("initial_connect", nodeID, "", device, stage, failedAt);
  };
}

base::Result<ConnectResultOutput> App::attemptProbePassed(ConnectAttempt& a) {
  if (!a.reported) {
    if (base::Error e = reportAttemptAfterProbe(a)) return base::Fail(e);
  }
  reportQualitySuccess(a.ctx, a.qualityProbe, a.connectionID, a.nodeID, a.request.DeviceID);
  const int64_t successes = a.probe.SuccessCount();
  updateActiveConnection([&](ActiveConnection& r) { r.ProbeSuccess = successes; });
  (void)disconnectQueue_->Retry(a.ctx);
  retryPendingObservations();
  if (a.ctx.Done()) return base::Fail(a.ctx.Err());
  recordRecentServer(a.ctx, a.generation, a.server);
  reportingConnectSucceeded(a.ctx, a.server);

  ConnectResultOutput out;
  out.Status = "connected";
  out.NodeID = a.nodeID;
  out.ProbePassed = true;
  out.Notice = noticeOf(a.server);
  return out;
}

// A failed report stops the tunnel at once; the clean-up then only
// synchronises the kill switch.
base::Error App::reportAttemptAfterProbe(ConnectAttempt& a) {
  if (a.analytics) a.analytics->Stage = "report";
  updateConnectionAttempt(a.evidence, [&](auto& r) { r.ConnectSentAt = now(*clock_); });
  auto rep = reportConnect(a.ctx, a.request, a.ownership);
  if (!rep) {
    a.reported = ownedConnectMayHaveCommitted(rep.error(), a.request.RequestID);
    auto [stopCtx, cancel] = base::WithTimeout(base::WithoutCancel(a.ctx), 30s, *clock_);
    base::ScopedCancel done(cancel);
    const base::Error stopErr =
        tunnelStop_->Stop(stopCtx, StopTrigger::kConnectReportFailed, DisconnectReason::kProbeFailed).err;
    a.tunnelStarted = false;
    handleNodeError(a.ctx, rep.error(), a.nodeID);
    base::Error err = rep.error();
    if (stopErr) err = joinErrors({err, ErrTunnelCleanupIncomplete, stopErr});
    return err;
  }
  a.reported = true;
  a.connectionID = rep->connectionID;
  a.qualityProbe = rep->qualityProbe;
  a.record.ConnectionID = a.connectionID;
  a.record.RequestID = a.request.RequestID;  // an ownership retry sent a new one
  a.record.StartedAt = now(*clock_);
  setActiveConnection(a.record);
  a.activeSet = true;
  return {};
}

base::Error App::cleanUpAttempt(ConnectAttempt& a, base::Error err) {
  if (a.ctx.Done()) {
    updateConnectionAttempt(a.evidence, [](auto& r) { r.FailureReason = AttemptFailure::kCandidateTimeout; });
  }
  bool sendDisconnect = a.reported && !a.activeSet;
  if (a.activeSet && takeActiveConnection()) sendDisconnect = true;
  {
    auto [stopCtx, cancel] = base::WithTimeout(base::WithoutCancel(a.ctx), 30s, *clock_);
    base::ScopedCancel done(cancel);
    if (a.tunnelStarted) {
      const base::Error stopErr = tunnelStop_->Stop(stopCtx, a.stopTrigger, a.failureReason).err;
      if (stopErr) err = joinErrors({err, ErrTunnelCleanupIncomplete, stopErr});
    } else {
      (void)killSwitch_->Sync(stopCtx, KillSwitchMode::kDisconnected);
    }
  }
  if (a.afterTeardown && !(a.afterTeardownNeedsStop && base::Is(err, ErrTunnelCleanupIncomplete))) {
    a.afterTeardown();
  }
  if (a.ctx.Done() && !base::Is(err, a.ctx.Err()) && !prohibitedRecoveryError(err)) {
    err = joinErrors({err, a.ctx.Err()});
  }
  auto [repCtx, cancel] = base::WithTimeout(base::WithoutCancel(a.ctx), 5s, *clock_);
  base::ScopedCancel done(cancel);
  if (sendDisconnect) {
    tunnelStop_->ReportBestEffort(repCtx, a.connectionID, a.request.RequestID,
                                  std::string(base::ToWire(a.failureReason)), a.request);
  } else if (a.reported) {
    (void)disconnectQueue_->Retry(repCtx);
  }
  return err;
}

}  // namespace tavro::desktop
