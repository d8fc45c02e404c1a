// Stopping tunnels and telling the service that a connection ended: the
// bound stop (runs cancelled, tunnel stopped and network block released at
// the same time), the inner stop every other path takes, the disconnect
// report with its queue, and the start-up reconciliation of a connection the
// last run left behind.
//
// The stop holds no lock of its own: the connection record, the queue and
// the daemon are reached through the hooks below, none of them while another
// is held.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "apirecords/records_reports.h"
#include "apirecords/records_account.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/wire_enum.h"
#include "desktop/connection_state.h"
#include "desktop/records/connection_records.h"
#include "desktop/report_rules.h"
#include "desktop/stores/active_connection_records.h"
#include "desktop/stores/disconnect_records.h"
#include "ipc/records.h"
#include "logging/journal.h"

namespace tavro::desktop {

// Why a tunnel is stopped, as the daemon's stop and the journal name it. The
// page's stop passes its own text (for instance "tray-quit"): one the table
// lacks is kept as kUnknown with that text.
enum class StopTrigger {
  kUnknown,
  kUser,
  kConnectFailed,
  kConnectReportFailed,
  kProbeFailed,
  kNetworkChanged,
  kSwitching,
  kSessionReset,
  kAccountSwitch,
  kOrphanCleanup,
  kOtherVPNTakeover,
  kStall,
};
inline constexpr base::WireName<StopTrigger> kStopTriggerNames[] = {
    {StopTrigger::kUser, "user"},
    {StopTrigger::kConnectFailed, "connect-failed"},
    {StopTrigger::kConnectReportFailed, "connect-report-failed"},
    {StopTrigger::kProbeFailed, "probe-failed"},
    {StopTrigger::kNetworkChanged, "network-changed"},
    {StopTrigger::kSwitching, "switching"},
    {StopTrigger::kSessionReset, "session-reset"},
    {StopTrigger::kAccountSwitch, "account-switch"},
    {StopTrigger::kOrphanCleanup, "orphan_tunnel_cleanup"},
    {StopTrigger::kOtherVPNTakeover, "other_vpn_takeover"},
    {StopTrigger::kStall, "stall"},
};
constexpr auto WireNames(StopTrigger) {
  return std::span(kStopTriggerNames);
}
using StopTriggerValue = base::OpenEnum<StopTrigger>;

struct TunnelStopOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // Ends the user's connect runs (the bound stop's first step).
  std::function<void()> cancelRuns;
  // Puts the connect progress back to "idle" with nothing else.
  std::function<void()> resetProgress;
  // Lifts the network block; absent: nothing to lift.
  std::function<base::Error(const base::Context&)> releaseNetworkBlock;
  // Starts a task in the owner's background group; false when it takes no
  // more work (it is going away).
  std::function<bool(std::function<void(const base::Context&)>)> background;
  // Starts a control task (cancelled at shutdown); absent: the task is dropped.
  std::function<void(std::function<void(const base::Context&)>)> controlTask;
  // Removes and returns the active connection's record.
  std::function<std::optional<ActiveConnection>()> takeConnection;
  // The daemon's stop of the tunnel; the trigger goes to the daemon.
  std::function<base::Result<ipc::StopTunnelResult>(const base::Context&, const std::string& trigger)> stopAttempt;
  // The proxy adapter's stop; absent: no adapter.
  std::function<base::Error(const base::Context&)> stopProxy;
  // The daemon's status and the connection state (the reconciliation).
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> daemonStatus;
  std::function<base::Result<ConnectionStateValue>(const base::Context&)> connectionState;
  // A stall episode is open / ends it (detector and keep-connected record).
  std::function<bool()> stallOpen;
  std::function<void()> resetStall;
  // The account's traffic state: fetched from the service, and merged.
  std::function<base::Result<apirecords::TrafficState>(const base::Context&)> fetchTraffic;
  std::function<void(const std::optional<apirecords::TrafficState>&)> applyTraffic;
  // The disconnect queue.
  std::function<void(const apirecords::DisconnectRequest&)> enqueue;
  std::function<DisconnectReplay(const base::Context&)> replay;
  std::function<DisconnectReplay(const base::Context&, const apirecords::DisconnectRequest&)> reportWithQueue;
  // A new report of the connection (a replaced guest's is remembered).
  std::function<void(const ActiveConnection&, const std::string& eventID)> markGuestEvent;
  // The device network's type for the reports ("" when unknown).
  std::function<std::string()> networkType;
  // The diagnostic log (written only while diagnostic logs are on) and the journal.
  std::function<void(const std::string&)> diagnosticLog;
  std::function<void(const logging::Record&)> journal;
};

class TunnelStop {
 public:
  static constexpr base::Duration kStopDeadline = std::chrono::seconds(10);
  static constexpr base::Duration kInnerStopDeadline = std::chrono::seconds(9);
  static constexpr base::Duration kReleaseDeadline = std::chrono::seconds(10);

  explicit TunnelStop(TunnelStopOptions options);
  TunnelStop(const TunnelStop&) = delete;
  TunnelStop& operator=(const TunnelStop&) = delete;

  // The bound stop (10 s): cancels every run, stops the tunnel and releases
  // the network block at the same time. A release failure alone is a
  // warning; the error is the plain one (the caller maps it for the page).
  base::Result<StopTunnelOutput> StopAll(const base::Context& ctx, const std::string& reason);
  // The inner stop (9 s): the trigger goes to the daemon, the reason to the
  // report. A failed daemon stop still returns the output with the report.
  StopTunnelOutcome Stop(const base::Context& ctx, const StopTriggerValue& trigger, DisconnectReason reason);
  // At start-up: reports a connection that did not survive the last run and
  // replays the queue; answers the connection state's text.
  base::Result<std::string> Reconcile(const base::Context& ctx);

  // The disconnect report of a connection (counters above 2^63-1 are capped).
  apirecords::DisconnectRequest Report(const ActiveConnection& record, uint64_t bytesSent, uint64_t bytesRecv,
                                       const std::string& reason);
  // A connection reported to the service that never became the active one.
  void ReportBestEffort(const base::Context& ctx, const std::string& connectionID, const std::string& requestID,
                        const std::string& reason, const apirecords::ConnectRequest& request);
  // Takes the service's answer to a report into the traffic state.
  void ApplyResponse(const base::Context& ctx, StopTunnelOutput& out, const apirecords::DisconnectResponse& answer);
  // Queues the report at once and replays the queue in a control task.
  void QueueAndReplay(const apirecords::DisconnectRequest& report);
  // The journal's "disconnect" event (category "recovery").
  void RecordEvent(const ActiveConnection* record, const std::string& trigger, const std::string& reason);

 private:
  // Releases the network block beside the stop; the future's value is the
  // release's error.
  base::Error stopBesideRelease(const base::Context& ctx, const std::string& reason, StopTunnelOutcome& stopped);
  void refreshTrafficAfterStall();
  void diagnosticLog(const std::string& line);
  std::string networkType();
  void enqueue(const apirecords::DisconnectRequest& report);

  TunnelStopOptions options_;
};

}  // namespace tavro::desktop
