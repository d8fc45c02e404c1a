// ConnectRoad: the connect sequence and its prepared attempts, as named steps
// over one run-state struct (ConnectAttempt).
//
// A sequence tries its candidates one after the other; only a failed probe
// moves on to the next. One prepared attempt builds the configuration, may
// report first, starts the tunnel, probes through the engine's SOCKS5 entry,
// reports, stores the active record, and cleans up when it fails. The road
// holds no lock of its own: its state is the attempt's, on the caller's
// thread; it reaches every other concern through the hooks of its options
// (an absent hook is a no-op, or false / empty / no error).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "access/policy.h"
#include "api/endpoints.h"
#include "auth/session_coordinator.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "config/preparer.h"
#include "desktop/attempt_evidence.h"
#include "desktop/connect/node_lookup.h"
#include "desktop/connect_records.h"
#include "desktop/health/probe_records.h"
#include "desktop/kill_switch.h"
#include "desktop/records.h"
#include "desktop/records/connection_records.h"
#include "desktop/report_rules.h"
#include "desktop/reporting/reporting_hooks.h"
#include "desktop/servers/server_snapshot.h"
#include "desktop/stores/disconnect_records.h"
#include "desktop/stop/tunnel_stop.h"
#include "ipc/records.h"
#include "logging/journal.h"
#include "reachability/prober.h"

namespace tavro::routing {
struct RoutingPreferences;
}

namespace tavro::desktop {

enum class ObservationPhase;

class ProgressBoard;
struct LadderTrace;
struct SharedFailure;
struct TunnelStart;
using AttemptEvidenceList = AttemptEvidence<json::Value>;

// The working state of one prepared attempt.
struct ConnectAttempt {
  ConnectAttempt(const ServerSnapshot& snapshot, const apirecords::GroupedServer& server, bool switched,
                 base::Duration budget)
      : snapshot(snapshot), server(server), switched(switched), budget(budget) {}
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;

  // What the attempt was asked for.
  const ServerSnapshot& snapshot;
  const apirecords::GroupedServer& server;
  bool switched = false;       // not the first candidate of its sequence
  base::Duration budget{0};    // 0: none

  // Noted when it begins.
  uint64_t generation = 0;
  std::string nodeID;
  base::SteadyTime began{};
  access::Category category{};
  ReportingConnectRecord* analytics = nullptr;  // null outside a reported attempt
  DesktopSettingsOutput settings;
  config::XrayBuilder builder;
  // The attempt's context: the caller's, under the budget when there is one.
  base::Context ctx;
  base::CancelFunc cancelBudget;
  uint64_t evidence = 0;  // index of the attempt's evidence record

  // The preparation and what follows from it.
  std::optional<config::ConnectionPreparer> preparer;
  config::ConnectionPreparation prep;
  apirecords::ConnectRequest request;
  bool ownership = false;  // the connect report may be retried with a new request id
  bool wireguard = false;
  ipc::StartTunnelParams params;
  base::SteadyTime tunnelStart{};
  ActiveConnection record;

  // The first probe round.
  reachability::Result probe;
  std::string fastStage;  // empty: no early evidence of a dead node
  base::Duration fastDelay{0};

  // Working state read by the clean-up.
  bool reported = false;       // the service has (or may have) recorded a connection
  bool activeSet = false;      // the active record of this attempt was stored
  bool tunnelStarted = false;  // a tunnel start was sent to the daemon
  StopTrigger stopTrigger = StopTrigger::kConnectFailed;
  DisconnectReason failureReason = DisconnectReason::kProbeFailed;
  std::string connectionID;
  std::optional<apirecords::QualityProbe> qualityProbe;
  // A node report that waits for the tunnel's stop; with afterTeardownNeedsStop
  // it runs only when the stop completed.
  std::function<void()> afterTeardown;
  bool afterTeardownNeedsStop = false;
};

// Where the tunnel probe goes and whom it trusts.
struct TunnelProbeSetup {
  std::vector<std::string> targets;  // empty: the default targets
  std::string caPEM;                 // empty: the system store
  std::string socks;                 // the engine's SOCKS5 entry ("host:port")
  base::Duration roundGap{0};        // zero: the prober's default
};

struct ConnectRoadOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The progress record the interface polls; never null.
  ProgressBoard* progress = nullptr;
  // The attempts' evidence records; never null.
  AttemptEvidenceList* evidence = nullptr;
  // The host's own networks go direct.
  bool hostNetwork = true;

  // Journal and support log.
  std::function<void(const logging::Record&)> journal;
  std::function<void(const std::string& line)> diagnosticLog;

  // The checks before a requested node's sequence: the sandbox's permission,
  // the network gate, the remote configuration's block, the session.
  std::function<base::Error(const base::Context&)> sandboxCheck;
  std::function<base::Error(const base::Context&)> networkCheck;
  std::function<base::Error()> configBlocked;
  std::function<base::Error(const base::Context&)> ensureSession;
  // The server snapshot, refreshed when forced (the list's own rules).
  std::function<base::Result<std::shared_ptr<const ServerSnapshot>>(const base::Context&, bool force)>
      snapshotForRefresh;
  // Access: the free shared nodes' flag, the traffic gate of the account's
  // known state, the nodes that failed lately.
  std::function<bool()> freeSharedNodesEnabled;
  std::function<base::Error()> trafficGate;
  std::function<bool(const std::string& nodeID)> recentlyFailed;
  // The outcome of a requested node's sequence (no error: it connected).
  std::function<void(const base::Context&, const base::Error&)> manualResult;

  // The daemon: a stale tunnel stopped, a tunnel started, a status read, a
  // stop with its trigger and report reason, and the kill switch's hand-off.
  std::function<base::Error(const base::Context&)> ensureTunnelIdle;
  std::function<base::Result<TunnelStart>(const base::Context&, uint64_t evidence, const ipc::StartTunnelParams&)>
      startTunnel;
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> daemonStatus;
  std::function<bool(const ipc::StatusResult&)> statusMatchesAttempt;
  std::function<base::Error(const base::Context&, StopTrigger trigger, DisconnectReason)> stopTunnel;
  std::function<base::Error(const base::Context&, KillSwitchMode)> syncKillSwitch;
  // Another VPN holds the device: the check and its error.
  std::function<bool(const base::Context&)> detectOtherVPN;
  std::function<base::Error()> otherVPNConflict;

  // The session, the settings and the preparation.
  std::function<uint64_t()> generation;
  std::function<base::Result<DesktopSettingsOutput>()> settings;
  std::function<config::ConnectionPreparerOptions()> preparerOptions;
  std::function<base::Error(const base::Context&, const auth::EndpointClass&,
                            const std::function<base::Error(const base::Context&)>&)>
      authed;
  // The remote configuration: connection ownership and the probe targets.
  std::function<bool()> ownershipEnabled;
  std::function<std::vector<std::string>()> configProbeTargets;
  std::function<TunnelProbeSetup()> probeSetup;
  // The tunnel probe in place of the prober over probeSetup.
  std::function<reachability::Result(const base::Context&, bool direct)> probe;
  std::function<std::vector<std::string>()> controlPlaneHosts;
  std::function<void(const base::Context&)> prepareControlPlaneDNS;
  // Later requests dial again, through the routes the tunnel set up.
  std::function<void()> closeIdleConnections;
  std::function<bool()> sameTunnelRecoveryRequired;
  std::function<ipc::RoutingSelection(const routing::RoutingPreferences&)> routingSelection;

  // Failures: classified, node errors followed, recovery's limits.
  std::function<base::Error(const base::Context&, const base::Error&)> classifyConnectFailure;
  std::function<base::Error(const base::Context&, const base::Error&)> classifyTunnelStartFailure;
  std::function<void(const base::Context&, const base::Error&, const std::string& nodeID)> handleNodeError;
  std::function<bool(const base::Error&)> prohibitedRecoveryError;
  std::function<void(const std::string& stage, const base::Error&)> recordPreflightFailure;
  // The network gate's or this device clock's fault behind a failed probe.
  std::function<base::Error(const base::Context&, const reachability::Result&)> deviceFault;
  std::function<void(const base::Error&)> logNetworkFailure;

  // The service: the connect report and the disconnect reports.
  std::function<base::Result<ConnectReport>(const base::Context&, apirecords::ConnectRequest&, bool ownership)>
      reportConnect;
  std::function<void(const base::Context&, const std::string& connectionID, const std::string& requestID,
                     const std::string& reason, const apirecords::ConnectRequest&)>
      reportDisconnect;
  std::function<void(const base::Context&)> retryPendingDisconnects;

  // The active connection record.
  std::function<void(const ActiveConnection&)> setActiveConnection;
  std::function<void(const std::function<void(ActiveConnection&)>&)> updateActiveConnection;
  std::function<bool()> takeActiveConnection;  // true: there was one

  // Health: the stall detector, the probe journal, node and quality reports.
  std::function<void()> resetStallDetector;
  std::function<void(ProbeRecord)> journalProbe;
  std::function<std::string()> networkType;
  std::function<void(const base::Context&, const reachability::Result&)> captureProbeFailure;
  std::function<void(const base::Context&, const std::optional<apirecords::QualityProbe>&, const std::string& connID,
                     const std::string& nodeID, const std::string& deviceID)>
      reportQualitySuccess;
  std::function<void(const base::Context&, const std::optional<apirecords::QualityProbe>&, const std::string& connID,
                     const std::string& nodeID, const std::string& deviceID, const std::string& stage)>
      reportQualityFailure;
  std::function<SharedFailure(const base::Context&, const std::optional<apirecords::QualityProbe>&,
                              const std::string& connID, const std::string& nodeID, uint64_t evidence,
                              const std::string& deviceID, uint64_t generation)>
      sharedFailureAfterTeardown;
  std::function<void(ObservationPhase phase, const std::string& nodeID, const std::string& connID,
                     const std::string& deviceID, const std::string& stage, const base::Time& at)>
      reportIndependentFailure;
  std::function<void()> retryPendingObservations;
  // A node whose probe failed is remembered for the next candidate lists.
  std::function<void(const std::string& nodeID)> recordFailedNode;

  // The sequence's recovery trace and its automatic switches.
  std::function<void(const std::shared_ptr<LadderTrace>&, const std::string& nodeID, size_t index)> tracePick;
  std::function<void(const std::shared_ptr<LadderTrace>&, const std::string& nodeID, size_t index,
                     const base::Error&)>
      traceResult;
  std::function<void(int64_t count)> recordAutomaticSwitches;

  // After a connect: the recent servers and analytics.
  std::function<void(const base::Context&, uint64_t generation, const apirecords::GroupedServer&)> recordRecentServer;
  std::function<base::Context(const base::Context&, const std::string& mode)> beginReportingConnect;
  std::function<void(const base::Context&, const base::Error&)> reportingConnectFailed;
  std::function<void(const base::Context&, const apirecords::GroupedServer&)> reportingConnectSucceeded;
};

class ConnectRoad {
 public:
  explicit ConnectRoad(ConnectRoadOptions options);
  ConnectRoad(const ConnectRoad&) = delete;
  ConnectRoad& operator=(const ConnectRoad&) = delete;

  // The staged checks and the sequence of a requested node (the run frame
  // is the caller's).
  base::Result<ConnectResultOutput> ForNode(const base::Context& ctx, const std::string& nodeID);
  // The snapshot a connect runs on, with the node on it; the errors of the
  // "servers" stage.
  base::Result<NodeOnSnapshot> Locate(const base::Context& ctx, const std::string& id);
  access::AccessContext AccessContextOf(const ServerSnapshot& snapshot);
  // No error, or an AppError "access_denied" / "traffic_exceeded".
  base::Error Authorize(const ServerSnapshot& snapshot, const apirecords::GroupedServer& server);
  // The node and at most two more of its section.
  std::vector<apirecords::GroupedServer> SwitchCandidates(const ServerSnapshot& snapshot,
                                                          const apirecords::GroupedServer& server);
  // The candidates of a requested connect, the node first.
  std::vector<apirecords::GroupedServer> RequestedCandidates(const base::Context& ctx, const ServerSnapshot& snap,
                                                             const apirecords::GroupedServer& node);

  // The candidates one after the other; a context without an analytics
  // record gets a "quick" one.
  base::Result<ConnectResultOutput> Sequence(const base::Context& ctx, const ServerSnapshot& snapshot,
                                             const std::vector<apirecords::GroupedServer>& candidates,
                                             bool automaticSwitch);
  // One prepared attempt; budget 0: none.
  base::Result<ConnectResultOutput> Prepared(const base::Context& ctx, const ServerSnapshot& snapshot, bool switched,
                                             base::Duration budget, const apirecords::GroupedServer& server);
  // The reachability probe through the engine's SOCKS5 entry, or direct.
  reachability::Result Probe(const base::Context& ctx, bool direct);

 private:
  base::Error classified(const base::Context& ctx, const base::Error& err);
  bool recentlyFailed(const std::string& nodeID);
  // The sequence's ends: the candidate at index connected, or the last error
  // ended it after count candidates.
  ConnectResultOutput sequenceConnected(ConnectResultOutput r, const std::string& nodeID, size_t index);
  base::Error sequenceFailed(const base::Context& ctx, const base::Error& last, int64_t count);
  void showCandidate(const apirecords::GroupedServer& c, size_t index, const std::string& startedAt);
  void resetProgress(ConnectPhase phase);

  // The steps of one prepared attempt, in order.
  void beginAttempt(ConnectAttempt& a, const base::Context& parent);
  void prepareConnectionSession(ConnectAttempt& a, const base::Context& parent);
  base::Result<ConnectResultOutput> runAttempt(ConnectAttempt& a);
  base::Error prepareAttempt(ConnectAttempt& a);
  // The steps after the preparation; every failure here is cleaned up.
  base::Result<ConnectResultOutput> connectPreparedNode(ConnectAttempt& a);
  base::Error reportAttemptFirst(ConnectAttempt& a);
  base::Error fillTunnelParams(ConnectAttempt& a);
  base::Error startAttemptTunnel(ConnectAttempt& a);
  void buildAttemptRecord(ConnectAttempt& a);
  void probeAttempt(ConnectAttempt& a);
  void journalAttemptProbe(const ConnectAttempt& a);
  base::Error attemptProbeFailed(ConnectAttempt& a);
  void arrangeIndependentFailureReport(ConnectAttempt& a);
  base::Result<ConnectResultOutput> attemptProbePassed(ConnectAttempt& a);
  base::Error reportAttemptAfterProbe(ConnectAttempt& a);
  base::Error cleanUpAttempt(ConnectAttempt& a, base::Error err);
  void stopAfterFailure(ConnectAttempt& a, base::Error& err);
  // The "connect_ok" or "connect_failed" event of the attempt's end.
  base::Result<ConnectResultOutput> attemptOutcome(const ConnectAttempt& a, base::Result<ConnectResultOutput> result);
  void journalAttempt(const ConnectAttempt& a, const std::string& level, const std::string& cat,
                      const std::string& event, json::Value fields);
  // The support line of one preparation step.
  void recordPreparationBudget(const base::Context& ctx, const std::string& step, base::SteadyTime began);
  void updateEvidence(uint64_t index, const std::function<void(AttemptEvidenceList::Record&)>& edit);
  void diagnosticLog(const std::string& line);
  bool prohibited(const base::Error& err);
  base::Time now();

  // The early end of a probe on the daemon's evidence of a dead node.
  struct FastEvidenceProbe {
    reachability::Result result;
    std::string stage;  // empty: no early evidence
    base::Duration delay{0};
  };
  static bool initialFastSwitchApplies(access::Category category, base::Duration budget);
  FastEvidenceProbe probeWithFastEvidence(const base::Context& ctx, base::SteadyTime tunnelStart);
  // The daemon's status names this attempt and shows a dead node: its failure.
  std::string deadNodeEvidence(const base::Context& ctx);
  void recordInitialFastSwitch(const base::Context& ctx, const base::Error& err, const std::string& nodeID,
                               size_t index, const std::vector<apirecords::GroupedServer>& candidates);

  ConnectRoadOptions o_;
};

}  // namespace tavro::desktop
