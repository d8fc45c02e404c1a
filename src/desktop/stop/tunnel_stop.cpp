/*
 * Ends a connection and sees that its end is reported, reaching the daemon, the connection record,
 * the disconnect queue and the traffic state only through the hooks in options_. The bound stop
 * cancels the runs, then calls the inner stop while the network block is released in the
 * background, and waits for both. The inner stop takes the connection record first, stops the
 * tunnel and queues a report built from the record and the daemon's counters. A control task then
 * replays the queue and merges the service's answer into the traffic state. Reconciliation at
 * start-up takes the same record, but derives the reason from the daemon's status and what the
 * record kept.
 */
#include "desktop/stop/tunnel_stop.h"

#include <future>
#include <limits>
#include <memory>

#include "base/strings.h"
#include "desktop/app_error.h"
#include "desktop/connect_failure.h"
#include "desktop/recovery/keep_connected.h"
#include "ids/ids.h"

namespace tavro::desktop {

namespace {

constexpr auto kTrafficRefreshDeadline = std::chrono::seconds(5);
constexpr auto kBestEffortReportDeadline = std::chrono::seconds(5);

}  // namespace

// Narrows free text to the reasons a stop may claim. Unknown text becomes kUser, and so do known
// reasons outside the first group: text naming kQuotaExceeded yields kUser, while text naming
// kStalled stays kStalled. An enumerator added to neither group also ends as kUser, through the
// last return.
DisconnectReason disconnectReasonFor(std::string_view text) {
  const auto r = base::FromWire<DisconnectReason>(base::ToLower(base::TrimSpace(text)));
  if (!r) return DisconnectReason::kUser;
  switch (*r) {
    case DisconnectReason::kStalled:
    case DisconnectReason::kAutoSwitch:
    case DisconnectReason::kProbeFailed:
    case DisconnectReason::kAppBackground:
    case DisconnectReason::kNetworkChanged:
      return *r;
    case DisconnectReason::kUnknown:
    case DisconnectReason::kUser:
    case DisconnectReason::kOther:
    case DisconnectReason::kQuotaExceeded:
    case DisconnectReason::kSystemRevoked:
    case DisconnectReason::kSessionExpired:
      return DisconnectReason::kUser;
  }
  return DisconnectReason::kUser;
}

// The order of the tests is the precedence: an exhausted recovery wins over the recorded reason,
// and that over a "system" step in the diagnostics. A record with an end reason and a status with
// a "system" step therefore gives "recorded_end_reason", unless recovery failed.
LostConnectionEnd lostConnectionEnd(const ipc::StatusResult& status, const std::string& recordedReason) {
  if (RecoveryOutcomeOf(status) == RecoveryOutcome::kFailed) return {"recovery_exhausted", DisconnectReason::kStalled};
  if (!recordedReason.empty()) return {"recorded_end_reason", DisconnectReasonValue::FromText(recordedReason)};
  for (const auto& d : status.recovery_diagnostics) {
    if (d.step == "system") return {"system_disconnect", DisconnectReason::kSystemRevoked};
  }
  return {"service_not_connected", DisconnectReason::kOther};
}

// The report's counters are signed. 2^63 would turn negative in a plain cast; here it becomes
// 2^63-1, and smaller values pass unchanged.
int64_t cappedCounter(uint64_t value) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(value > kMax ? kMax : value);
}

// Later code dereferences the clock without a test, so a null one is replaced here.
TunnelStop::TunnelStop(TunnelStopOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &base::SystemClock();
}

void TunnelStop::diagnosticLog(const std::string& line) {
  if (options_.diagnosticLog) options_.diagnosticLog(line);
}

std::string TunnelStop::networkType() {
  return options_.networkType ? options_.networkType() : std::string();
}

void TunnelStop::enqueue(const apirecords::DisconnectRequest& report) {
  if (options_.enqueue) options_.enqueue(report);
}

// Every call makes a new event ID and passes it to markGuestEvent, so build one report per ended
// connection and reuse that object for queueing; a second call would describe a second event.
apirecords::DisconnectRequest TunnelStop::Report(const ActiveConnection& record, uint64_t bytesSent, uint64_t bytesRecv,
                                                 const std::string& reason) {
  apirecords::DisconnectRequest r;
  r.NodeID = record.NodeID;
  r.ConnectionID = record.ConnectionID;
  r.DeviceID = record.DeviceID;
  r.RequestID = record.RequestID;
  r.BytesSent = cappedCounter(bytesSent);
  r.BytesRecv = cappedCounter(bytesRecv);
  // An unset start time gives a duration of 0 instead of the span since the zero time.
  r.Duration =
      record.StartedAt.IsZero() ? 0 : ElapsedSeconds(record.StartedAt, base::Time::FromSys(options_.clock->Now()));
  r.DisconnectEventID = ids::NewUUID();
  r.DisconnectReason = apirecords::NormalizeDisconnectReason(reason);
  r.NetworkType = networkType();
  // With no successful probe the field keeps its default rather than being set to 0.
  if (record.ProbeSuccess > 0) r.ProbeSuccessCount = record.ProbeSuccess;
  if (options_.markGuestEvent) options_.markGuestEvent(record, r.DisconnectEventID);
  return r;
}

// A null record is allowed: the event then carries the trigger, reason and network type, but no
// connection, node or mode.
void TunnelStop::RecordEvent(const ActiveConnection* record, const std::string& trigger, const std::string& reason) {
  logging::Record rec;
  rec.Level = "info";
  rec.Cat = "recovery";
  rec.Event = "disconnect";
  json::Value fields = json::Value::object();
  fields["trigger"] = std::string(base::TrimSpace(trigger));
  fields["disconnect_reason"] = apirecords::NormalizeDisconnectReason(reason);
  fields["network_type"] = networkType();
  if (record) {
    rec.ConnID = record->ConnectionID;
    rec.NodeID = record->NodeID;
    fields["mode"] = record->AutoPool.empty() ? "manual" : "auto";
  }
  rec.Fields = std::move(fields);
  if (options_.journal) options_.journal(rec);
}

// The stop runs on the calling thread and the release beside it, so the total wait is about the
// longer of the two, not their sum. The stop's outcome goes into stopped; the return value is the
// release's error alone.
base::Error TunnelStop::stopBesideRelease(const base::Context& ctx, const std::string& reason,
                                          StopTunnelOutcome& stopped) {
  // Both contexts are detached from the caller's cancellation, so a caller that goes away cannot
  // leave the tunnel half stopped; only the deadlines bound the work.
  auto [stopCtx, stopCancel] = base::WithTimeout(base::WithoutCancel(ctx), kStopDeadline, *options_.clock);
  base::ScopedCancel stopDone(stopCancel);
  auto [releaseCtx, releaseCancel] = base::WithTimeout(base::WithoutCancel(ctx), kReleaseDeadline, *options_.clock);
  base::ScopedCancel releaseDone(releaseCancel);
  auto release = [this](const base::Context& c) {
    return options_.releaseNetworkBlock ? options_.releaseNetworkBlock(c) : base::Error();
  };
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved.
  auto released = std::make_shared<std::promise<base::Error>>();
  std::future<base::Error> releaseResult = released->get_future();
  // The task ignores the context it is handed and uses releaseCtx, so cancelling the background
  // group does not cut the release short. The hook may return true only if the task will run,
  // since the get below waits for its value.
  const bool started =
      options_.background && options_.background([released, release, releaseCtx = releaseCtx](const base::Context&) {
        released->set_value(release(releaseCtx));
      });
  // The owner is going away and takes no background work: release here, so
  // the stop still gets its answer.
  if (!started) released->set_value(release(releaseCtx));
  // The same text serves twice: unchanged as the trigger for the daemon, and narrowed by
  // disconnectReasonFor for the report.
  stopped = Stop(stopCtx, StopTriggerValue::FromText(reason), disconnectReasonFor(reason));
  // Blocks until the release has answered, which also keeps releaseDone from cancelling its
  // context too early.
  return releaseResult.get();
}

// Best effort: a failed fetch leaves the merged traffic state as it was, and the stop does not
// wait for it.
void TunnelStop::refreshTrafficAfterStall() {
  if (!options_.controlTask) return;
  options_.controlTask([this](const base::Context& taskCtx) {
    auto [c, cancel] = base::WithTimeout(taskCtx, kTrafficRefreshDeadline, *options_.clock);
    base::ScopedCancel done(cancel);
    if (!options_.fetchTraffic) return;
    if (auto state = options_.fetchTraffic(c); state && options_.applyTraffic) options_.applyTraffic(*state);
  });
}

base::Result<StopTunnelOutput> TunnelStop::StopAll(const base::Context& ctx, const std::string& reason) {
  // Must be read before the stop, because Stop calls resetStall and the episode would look closed
  // afterwards.
  const bool stallOpen = options_.stallOpen && options_.stallOpen();
  if (options_.cancelRuns) options_.cancelRuns();
  // The connect progress reads "idle" with nothing else from here on.
  if (options_.resetProgress) options_.resetProgress();

  // The network block is released beside the stop, under a context of its
  // own, so neither waits for the other.
  StopTunnelOutcome stopped;
  const base::Error releaseErr = stopBesideRelease(ctx, reason, stopped);
  if (stallOpen) refreshTrafficAfterStall();
  // The output is dropped on this path, but Stop has already queued the report if there was a
  // connection, so the service can still learn of the end.
  if (stopped.err) return base::Fail(joinErrors({stopped.err, releaseErr}));
  if (releaseErr) {
    // The tunnel is down and its report queued; a block that could not be
    // lifted must not make the stop (or quitting) look failed.
    diagnosticLog("disconnect network_block_release_error=" + releaseErr.Text());
    stopped.out.Warning = "network block release failed: " + releaseErr.Text();
  }
  return stopped.out;
}

// Works without a connection record too: the daemon and proxy are still stopped, and only the
// report is left out.
StopTunnelOutcome TunnelStop::Stop(const base::Context& ctx, const StopTriggerValue& triggerValue,
                                   DisconnectReason reason) {
  const std::string trigger = triggerValue.Text();
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kInnerStopDeadline, *options_.clock);
  base::ScopedCancel done(cancel);
  const std::string normalized = apirecords::NormalizeDisconnectReason(base::ToWire(reason));
  diagnosticLog("disconnect requested reason=" + trigger);
  // Taking the record removes it, so a second stop arriving meanwhile finds none and does not
  // report the same connection again.
  const std::optional<ActiveConnection> record = options_.takeConnection ? options_.takeConnection() : std::nullopt;
  RecordEvent(record ? &*record : nullptr, trigger, normalized);
  if (options_.resetStall) options_.resetStall();

  StopTunnelOutput out;
  // A missing hook is treated like a daemon failure, so the proxy stop and the report below still
  // happen.
  auto stopped = options_.stopAttempt ? options_.stopAttempt(c, trigger)
                                      : base::Result<ipc::StopTunnelResult>(base::Fail(base::Error::New("no daemon")));
  if (!stopped) {
    if (options_.stopProxy) (void)options_.stopProxy(c);
    diagnosticLog("disconnect stop_tunnel_error=" + stopped.error().Text());
    if (record) {
      // The daemon gave no counters, so both are sent as 0. The report is only queued here; no
      // replay is started.
      out.pendingDisconnect = Report(*record, 0, 0, normalized);
      enqueue(*out.pendingDisconnect);
    }
    return {out, stopped.error()};
  }
  if (options_.stopProxy) {
    // A proxy failure is logged and does not change the result, since the tunnel itself is already
    // down.
    if (base::Error e = options_.stopProxy(c)) diagnosticLog("disconnect proxy_adapter_error=" + e.Text());
  }
  out.Status = stopped->status.Text();
  out.Stats.BytesSent = stopped->stats.bytes_sent;
  out.Stats.BytesRecv = stopped->stats.bytes_recv;
  if (record) {
    apirecords::DisconnectRequest report =
        Report(*record, stopped->stats.bytes_sent, stopped->stats.bytes_recv, normalized);
    if (reason == DisconnectReason::kNetworkChanged) {
      // The network is changing under us: keep the report for the next replay.
      enqueue(report);
      // On this path pendingDisconnect stays empty and no "completed" line is logged.
      return {out, {}};
    }
    // Has to come before the move below, which empties the report.
    QueueAndReplay(report);
    out.pendingDisconnect = std::move(report);
  }
  diagnosticLog("disconnect completed status=" + out.Status);
  return {out, {}};
}

// The report enters the queue before the task is started, so if the task is dropped or cancelled
// the report waits there for a later replay.
void TunnelStop::QueueAndReplay(const apirecords::DisconnectRequest& report) {
  enqueue(report);
  if (!options_.controlTask) return;
  options_.controlTask([this](const base::Context& ctx) {
    if (!options_.replay) return;
    DisconnectReplay replay = options_.replay(ctx);
    // The stop has returned its output by now, so this one is a throwaway; only the effect on the
    // traffic state counts.
    StopTunnelOutput applied;
    if (replay.err) diagnosticLog("disconnect report queued: " + replay.err.Text());
    if (replay.answered) ApplyResponse(ctx, applied, replay.answer);
  });
}

// There is no ActiveConnection to pass to Report, so the fields are filled from the connect
// request. Bytes and duration keep their defaults, and no guest event is marked.
void TunnelStop::ReportBestEffort(const base::Context& ctx, const std::string& connectionID,
                                  const std::string& requestID, const std::string& reason,
                                  const apirecords::ConnectRequest& request) {
  auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kBestEffortReportDeadline, *options_.clock);
  base::ScopedCancel done(cancel);
  apirecords::DisconnectRequest r;
  r.NodeID = request.NodeID;
  r.DeviceID = request.DeviceID;
  r.ConnectionID = connectionID;
  r.RequestID = requestID;
  r.DisconnectEventID = ids::NewUUID();
  r.DisconnectReason = apirecords::NormalizeDisconnectReason(reason);
  r.NetworkType = networkType();
  if (!options_.reportWithQueue) return;
  DisconnectReplay sent = options_.reportWithQueue(c, r);
  if (sent.err) diagnosticLog("best-effort disconnect report failed: " + sent.err.Text());
}

void TunnelStop::ApplyResponse(const base::Context& ctx, StopTunnelOutput& out,
                               const apirecords::DisconnectResponse& answer) {
  // The flag is only ever raised: an absent or false value leaves what out already holds.
  if (answer.TrafficExceeded.value_or(false)) out.TrafficExceeded = true;
  const std::string mode = base::ToLower(base::TrimSpace(answer.DisconnectTrafficMode));
  std::optional<apirecords::TrafficState> state = answer.TrafficState;
  // The answer's own state is used only when present and not marked "shadow" or "ignore";
  // otherwise a fresh one is fetched. With mode " Shadow ", trimmed and lowered to "shadow", the
  // enclosed state is discarded, and if the fetch fails nothing is applied.
  if (!state || mode == "shadow" || mode == "ignore") {
    if (!options_.fetchTraffic) return;
    auto fetched = options_.fetchTraffic(ctx);
    if (!fetched) return;
    state = *fetched;
  }
  if (options_.applyTraffic) options_.applyTraffic(state);
}

base::Result<std::string> TunnelStop::Reconcile(const base::Context& ctx) {
  if (!options_.connectionState) return base::Fail(base::Error::New("connection state unavailable"));
  auto state = options_.connectionState(ctx);
  if (!state) return base::Fail(state.error());
  // The tunnel is still alive or coming up, so its record must stay in place, and the queue is not
  // replayed either.
  if (*state == ConnectionState::kConnected || *state == ConnectionState::kConnecting ||
      *state == ConnectionState::kRecovering) {
    return state->Text();
  }
  if (auto record = options_.takeConnection ? options_.takeConnection() : std::nullopt) {
    ipc::StatusResult status;
    if (options_.daemonStatus) {
      // If the daemon does not answer, status stays as default-built and the record's EndReason
      // can still decide the outcome.
      if (auto s = options_.daemonStatus(ctx)) status = *s;
    }
    const LostConnectionEnd end = lostConnectionEnd(status, record->EndReason);
    RecordEvent(&*record, "reconcile:" + end.trigger, end.reason.Text());
    if (options_.reportWithQueue) {
      // What the lost connection transferred is not known here, so both counters are 0.
      DisconnectReplay sent = options_.reportWithQueue(ctx, Report(*record, 0, 0, end.reason.Text()));
      if (sent.err) diagnosticLog("reconcile disconnect report queued: " + sent.err.Text());
    }
  }
  // Runs even when no record was found, since reports queued earlier may still be waiting. The
  // result is ignored, so answers received here are not merged into the traffic state by this
  // method.
  if (options_.replay) (void)options_.replay(ctx);
  return state->Text();
}

}  // namespace tavro::desktop
