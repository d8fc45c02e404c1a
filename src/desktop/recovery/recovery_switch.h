// The recovery switch: moves a stalled connection off its tunnel, in
// agreement with the daemon ("BeginRecoverySwitch" claims it,
// "EndRecoverySwitch" always ends a claimed one). Between the two the tunnel
// is stopped, the origin node and the server list refreshed, the old
// connection reported as ended and a new one made: to the origin when its
// configuration changed, through the automatic-selection pool for pooled
// connections, or along the recovery ladder for manually chosen ones. What
// cannot finish goes to the ladder's retry loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apirecords/records_reports.h"
#include "apirecords/records_servers.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/recovery/auto_switch.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/recovery/ladder_level.h"
#include "desktop/report_rules.h"
#include "desktop/run_lock.h"
#include "desktop/connect/run_records.h"
#include "desktop/stores/active_connection_records.h"
#include "desktop/servers/server_snapshot.h"
#include "ipc/records.h"

namespace tavro::desktop {

inline constexpr base::Duration kStallSwitchDeadline = std::chrono::seconds(480);
inline constexpr base::Duration kDaemonSwitchDeadline = std::chrono::seconds(180);
inline constexpr base::Duration kSwitchEndDeadline = std::chrono::seconds(12);

// How a node is reached, as one text: host, port, protocol and the VLESS
// settings joined by "|". Compared to tell a changed node from a broken path.
std::string EndpointFingerprint(const apirecords::ServerInfo& info);

// The outcome of refreshing the stalled origin's configuration.
struct OriginRefresh {
  bool changed = false;  // the fetched endpoint differs from the connection's
  bool current = false;  // the fetch worked and the connection is still wanted
  base::Error err;
};

struct RecoverySwitchOptions {
  base::Clock* clock = &base::SystemClock();
  KeepConnected* record = nullptr;          // the keep-connected record
  AutoSwitchEpisodes* episodes = nullptr;   // the automatic-switch episode

  std::function<std::optional<RunLockGuard>()> tryLockConnectRun;
  std::function<uint64_t()> connectionEpoch;
  std::function<std::optional<ActiveConnection>()> activeConnection;
  std::function<std::optional<ActiveConnection>()> takeActiveConnection;
  std::function<bool()> keepConnectedEnabled;
  std::function<bool()> networkUnavailable;
  std::function<bool()> userDisconnected;
  // A connection run the user did not start, for the noted epoch.
  std::function<base::Result<ConnectionRun>(const base::Context&, uint64_t epoch)> beginConnectionRun;
  std::function<bool(const ActiveConnection&)> teardownApplies;

  // The daemon.
  std::function<base::Result<ipc::StatusResult>(const base::Context&, uint64_t generation, const std::string& node)>
      beginSwitch;
  std::function<void(const base::Context&, uint64_t generation, const std::string& node,
                     const std::string& connectionID, bool success)>
      endSwitch;
  // "StopTunnel" {reason "auto-switch"}, then the proxy adapter's stop.
  std::function<base::Error(const base::Context&)> stopTunnel;

  // The origin and the server list.
  std::function<OriginRefresh(const base::Context&, const ActiveConnection&)> refreshOrigin;
  // A forced refresh; on failure the older snapshot (if any) beside the error.
  std::function<base::Result<std::shared_ptr<const ServerSnapshot>>(const base::Context&)> serverSnapshot;
  std::function<std::shared_ptr<const ServerSnapshot>()> publishedSnapshot;
  std::function<base::Error()> connectBlockedByConfig;
  // Automatic selection is usable and the plan names this pool.
  std::function<bool(const ServerSnapshot&, const std::string& pool)> poolAvailable;
  std::function<std::optional<apirecords::GroupedServer>(const ServerSnapshot&, const std::string& node)> findNode;
  std::function<base::Error(const base::Context&, const ServerSnapshot&, const apirecords::GroupedServer&)> authorizeNode;
  // The error forbids further recovery.
  std::function<bool(const base::Error&)> prohibited;
  // The reason an error ends the user's intent with; none when it does not.
  std::function<std::optional<std::string>(const base::Error&)> intentEndReason;
  // The policy stop's reason for an error.
  std::function<DisconnectReason(const base::Error&)> policyReason;
  std::function<void(const base::Context&, DisconnectReason reason)> policyStop;
  std::function<void(const std::string& node)> rememberFailed;
  std::function<void(const base::Time& stallStart, const ActiveConnection&, const ipc::StatusResult&)>
      reportStallObservation;

  // The old connection's end.
  std::function<apirecords::DisconnectRequest(const ActiveConnection&, const std::string& reason)> disconnectRequest;
  // Sent through the disconnect queue; no error when the service accepted it.
  std::function<base::Error(const base::Context&, const apirecords::DisconnectRequest&)> reportDisconnect;
  std::function<base::Error(const base::Context&, const apirecords::DisconnectRequest&)> settleDisconnect;
  // The origin connection reported to the service again and published;
  // its new connection id, empty when none could be kept.
  std::function<std::string(const base::Context&, uint64_t epoch, const ActiveConnection& origin)>
      restoreOriginConnection;

  // Reconnects.
  // The origin alone (an automatic switch); the node connected to.
  std::function<base::Result<std::string>(const base::Context&, const ServerSnapshot&, const apirecords::GroupedServer&)>
      connectOrigin;
  // The ladder's manual stall switch; the node connected to.
  std::function<base::Result<std::string>(const base::Context&, uint64_t ladderID, const ServerSnapshot&,
                                          bool originChanged, const apirecords::GroupedServer&, const ActiveConnection&)>
      ladderManualStallSwitch;
  std::function<void(const base::Context&, const base::Error&)> manualResult;
  std::function<void(const std::string& pool)> restorePool;

  // The recovery ladder.
  std::function<uint64_t(LadderTrigger trigger, LadderLevel level, const ActiveConnection& origin)> ladderBegin;
  std::function<LadderLevel(const ActiveConnection&)> ladderLevelForStall;
  std::function<void(const std::string& reason)> ladderEndIntent;
  std::function<void(uint64_t id, const std::string& exit)> ladderFinish;
  std::function<void(uint64_t id, uint64_t epoch, const ActiveConnection& origin)> ladderHandoffS3;
  std::function<void(const base::Context&, const std::string& originNode, const std::string& newNode)>
      ladderManualSwitched;

  // Reports.
  std::function<void(const std::string& trigger, const std::string& variant)> activity;
  StabilityEventHook recordStability;
  // A diagnostics event of category "recovery".
  std::function<void(const std::string& event, const json::Value& fields)> recordEvent;
  std::function<void(const std::string&)> supportLog;
};

class RecoverySwitch {
 public:
  explicit RecoverySwitch(RecoverySwitchOptions opts);

  // Runs the switch for the reply; true when the daemon claimed it,
  // whatever happened afterwards.
  bool Run(bool stallDriven, const ipc::StatusResult& reply);

 private:
  struct Claim {
    bool stallDriven = false;
    ipc::StatusResult reply;
    ActiveConnection origin;
    bool pooled = false;
    uint64_t epoch = 0;
    uint64_t ladderID = 0;
    bool handoff = false;
    bool switched = false;
    bool oldReported = false;
    base::Time stallStart;
  };
  // The server list and the origin's node in it.
  struct Target {
    std::shared_ptr<const ServerSnapshot> snap;
    std::optional<apirecords::GroupedServer> server;
  };
  // The old connection taken and its end reported.
  struct OldEnd {
    std::optional<ActiveConnection> old;
    std::optional<apirecords::DisconnectRequest> report;
    bool reportFailed = false;
  };
  // What a reconnect came to; stop when the switch ends without a result.
  struct Reconnect {
    bool stop = false;
    base::Error err;
    std::string newNode;
    bool kept = false;
  };
  void body(const base::Context& ctx, Claim& c, std::optional<RunLockGuard>& lock);
  std::optional<OriginRefresh> refreshOrigin(const base::Context& ctx, const Claim& c);
  std::shared_ptr<const ServerSnapshot> serverSnapshot(const base::Context& ctx, const Claim& c);
  std::optional<Target> chooseTarget(const base::Context& ctx, const Claim& c);
  OldEnd reportOldEnd(const base::Context& ctx, Claim& c);
  Reconnect reconnectOrigin(const base::Context& ctx, Claim& c, const Target& t, const OldEnd& o);
  Reconnect rerunAutoSelect(const base::Context& ctx, const Claim& c, std::optional<RunLockGuard>& lock);
  Reconnect switchManual(const base::Context& ctx, const Claim& c, const Target& t, bool originChanged,
                         const OldEnd& o);
  void switchFailed(const base::Context& ctx, Claim& c, const base::Error& err);
  void switchSucceeded(const base::Context& ctx, Claim& c, const Reconnect& r);
  void park(Claim& c);
  void quotaUnknown(const Claim& c, const char* query);
  bool userGone() const;
  void end(Claim& c);
  // Ends the intent and stops by policy for an error that ends the intent.
  bool stopForIntent(const base::Context& ctx, const base::Error& err);
  bool prohibited(const base::Error& err);

  RecoverySwitchOptions opts_;
};

}  // namespace tavro::desktop
