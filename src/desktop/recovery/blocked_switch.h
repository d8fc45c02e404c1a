// The user's answer to the blocked-switch prompt: with the kill switch on and
// the line stalled, the person asks to move on. The answer stops the tunnel
// as a user's stop, starts a connection run of its own and walks the recovery
// ladder from S1: the origin again when its configuration changed, else the
// nodes beside it, then the automatic selection. It keeps no state; every
// peer is reached through the hooks below (an absent hook refuses or does
// nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apirecords/records_servers.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/connect/run_records.h"
#include "desktop/connect_records.h"
#include "desktop/report_rules.h"
#include "desktop/run_lock.h"
#include "desktop/servers/server_snapshot.h"
#include "desktop/stores/active_connection_records.h"

namespace tavro::desktop {

using BlockedSwitchConnect = std::function<base::Result<ConnectResultOutput>(
    const base::Context&, const ServerSnapshot&, const std::vector<apirecords::GroupedServer>&)>;

struct BlockedSwitchOptions {
  base::Clock* clock = &base::SystemClock();  // never null

  // The prompt and its connection.
  std::function<std::optional<RunLockGuard>()> tryLockConnectRun;
  std::function<std::optional<ActiveConnection>()> activeConnection;
  std::function<bool()> promptVisible;
  // When the stall began (now when no episode is open).
  std::function<base::Time()> stallStartedAt;
  std::function<uint64_t()> connectionEpoch;
  // The user's stop of the stalled tunnel.
  std::function<base::Error(const base::Context&)> stopTunnel;
  // A connection run the user started.
  std::function<base::Result<ConnectionRun>(const base::Context&, uint64_t epoch)> beginConnectionRun;
  std::function<bool()> userDisconnected;

  // Before the candidates: the network gate (the page's error), the session
  // and the server list (each the page's classified error).
  std::function<base::Error(const base::Context&)> checkNetwork;
  std::function<base::Error(const base::Context&)> ensureSession;
  std::function<base::Result<std::shared_ptr<const ServerSnapshot>>(const base::Context&)> serverSnapshot;

  // The ladder run (trigger "blocked_switch_tap", level "S1"): its id.
  std::function<uint64_t(const ActiveConnection& origin)> ladderBegin;
  std::function<void(const std::string& reason)> ladderEndIntent;
  // One fetch of the origin's configuration: true when its endpoint changed.
  std::function<bool(const base::Context&, const ActiveConnection& origin)> originChanged;

  // The candidates.
  BlockedSwitchConnect connectSequence;
  std::function<std::vector<apirecords::GroupedServer>(const ServerSnapshot&, const apirecords::GroupedServer&)>
      switchCandidates;
  std::function<bool(const ServerSnapshot&)> autoAvailable;
  // The automatic selection in mode "auto_reconnect" over the plan's pool.
  std::function<base::Result<ConnectResultOutput>(const base::Context&)> runAutoPool;
  std::function<void(const std::string& nodeID)> rememberFailed;
  // The error forbids further recovery; the disconnect reason it gives.
  std::function<bool(const base::Error&)> prohibited;
  std::function<DisconnectReason(const base::Error&)> policyReason;

  // The outcome: the stall's start restored, then a manual switch to another
  // node or the origin's recovery counted as switched.
  std::function<void(const base::Time& stallStart)> restoreStall;
  std::function<void(const base::Context&, const std::string& nodeID)> manualSwitched;
  std::function<void()> originRecovered;

  // Reports: a stability event for the origin, one diagnostics-journal
  // record (category "recovery").
  std::function<void(const std::string& event, const ActiveConnection& origin, const json::Value& fields)>
      recordStability;
  std::function<void(const std::string& event, json::Value fields)> journal;
};

// The server of the list with that node id.
std::optional<apirecords::GroupedServer> FindServerNode(const ServerSnapshot& snap, const std::string& node);

class BlockedSwitch {
 public:
  explicit BlockedSwitch(BlockedSwitchOptions opts);

  // The page's "switch" on the prompt; "service_unavailable" while a connect
  // runs or when no prompt is shown.
  base::Result<ConnectResultOutput> Answer(const base::Context& ctx);

 private:
  // The steps inside the answer's connection run.
  base::Result<ConnectResultOutput> run(const base::Context& rc, const ActiveConnection& origin,
                                        const base::Time& stallStart);
  base::Result<ConnectResultOutput> candidates(const base::Context& rc, const ServerSnapshot& snap,
                                               const apirecords::GroupedServer& server, const ActiveConnection& origin,
                                               bool changed);
  base::Error failure(const base::Context& rc, const base::Error& err);
  bool terminal(const base::Context& rc, const base::Error& err) const;
  base::Error checks(const base::Context& rc);

  BlockedSwitchOptions o_;
};

}  // namespace tavro::desktop
