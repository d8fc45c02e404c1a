// Node observations: the client tells the service about a node that failed
// in a way the client saw itself (a failed first probe, or a stall that the
// recovery switch acts on), POST "/client/node-observations". At most one per
// node in 10 minutes, sent in the background with a 5-second budget; when
// the service or the network cannot take one it waits in a small file queue
// ("pending-node-observations.json", at most 20 entries, 24 hours) and goes
// out with the next observation or after the next successful connect.
//
// The queue: one flush at a time. A flush sends without the queue lock and
// then, under the lock, reloads the file and removes only the entries it sent
// or dropped, so an observation queued meanwhile is kept (never lost, never
// sent twice), in order, one per event identifier, newest 20.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "apirecords/records_reports.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/time.h"
#include "base/wire_enum.h"
#include "ipc/records.h"

namespace tavro::desktop {

inline constexpr const char* kPendingObservationsFile = "pending-node-observations.json";

// One queued observation.
struct PendingObservation {
  apirecords::NodeObservationRequest request;
  base::Time createdAt;  // when it was queued

  json::Value ToJson() const;
  static base::Error FromJson(const json::Value& v, PendingObservation& out);
};

// The stage of a failed connect probe: the daemon's core failure when it is
// "tcp_timeout" or "reality_handshake_failed", else "https_probe_failed" when
// some target answered, else none (empty: no observation).
std::string independentFailureStage(const std::string& coreFailure, int distinctSuccess);
// Whether a failed send is kept for later: a service answer of 500 or more,
// or a failure without an answer other than the invalid-session answer.
bool shouldQueueObservation(const base::Error& err);
// The first 8 characters of an identifier (all of a shorter one).
std::string shortID(const std::string& id);

// When a node failed: while connecting to it, or in a session that stalled.
enum class ObservationPhase { kInitialConnect, kInSessionStall };
inline constexpr base::WireName<ObservationPhase> kObservationPhaseNames[] = {
    {ObservationPhase::kInitialConnect, "initial_connect"}, {ObservationPhase::kInSessionStall, "in_session_stall"}};
constexpr auto WireNames(ObservationPhase) { return std::span(kObservationPhaseNames); }

struct NodeObservationsOptions {
  // The queue file; empty: the queue lives in memory.
  std::string queuePath;
  base::Clock* clock = &base::SystemClock();  // never null
  // POST "/client/node-observations" with the bearer token. Absent: the
  // service has no client and nothing is reported.
  std::function<base::Error(const base::Context&, const apirecords::NodeObservationRequest&)> send;
  // The device itself has no usable network. Absent: never.
  std::function<bool()> deviceNetworkUnavailable;
  // One diagnostic line of the support log. May be absent.
  std::function<void(const std::string&)> diagnosticLog;
  // A fresh event identifier. Absent: a random UUID.
  std::function<std::string()> newEventID;
};

class NodeObservations {
 public:
  static constexpr base::Duration kAllowance = std::chrono::minutes(10);
  static constexpr base::Duration kBudget = std::chrono::seconds(5);
  static constexpr base::Duration kMaxAge = std::chrono::hours(24);
  static constexpr size_t kMaxQueued = 20;

  explicit NodeObservations(NodeObservationsOptions opts);
  // Waits for the reports in flight.
  ~NodeObservations();
  NodeObservations(const NodeObservations&) = delete;
  NodeObservations& operator=(const NodeObservations&) = delete;

  // Returns at once; nothing happens when the stage, node or device is empty
  // or there is no client. Otherwise a background task reports it.
  void ReportIndependentFailureAsync(ObservationPhase phase, const std::string& nodeID,
                                     const std::string& connectionID, const std::string& deviceID,
                                     const std::string& stage, const base::Time& occurredAt);
  // The recovery switch's report of a stall: nothing for a free shared
  // connection; a zero time is now.
  void ReportStallObservation(const base::Time& seen, const std::string& category, const std::string& nodeID,
                              const std::string& connectionID, const std::string& deviceID,
                              const ipc::StatusResult& status);
  // Sends the queue in a background task (5 s), unless there is no client or
  // the device network is unavailable.
  void RetryPendingAsync();

  // The steps, for the tasks above and tests.
  void ReportIndependentFailure(ObservationPhase phase, const std::string& nodeID, const std::string& connectionID,
                                const std::string& deviceID, const std::string& stage, const base::Time& occurredAt);
  // False when the node had an attempt less than 10 minutes ago; otherwise
  // records this one and allows it.
  bool ObservationAllowed(const std::string& nodeID);
  void HandleObservationError(const base::Error& err, const apirecords::NodeObservationRequest& req);
  // Sends the queue once; a flush already running makes this one return at
  // once (it will not send what the other one sends).
  void FlushPending(const base::Context& ctx);
  // The queue as the file (or memory) holds it now, oldest first.
  std::vector<PendingObservation> Pending();
  // Waits for every background report started so far.
  void Wait();

 private:
  std::vector<PendingObservation> loadLocked();
  void saveLocked(const std::vector<PendingObservation>& list);
  void log(const std::string& line) const;
  base::Time now() const { return base::Time::FromSys(opts_.clock->Now()); }
  bool offline() const { return opts_.deviceNetworkUnavailable && opts_.deviceNetworkUnavailable(); }

  NodeObservationsOptions opts_;
  // observationMu: guards sent_, memory_ and every load and save of the
  // queue file; never held while a request is in flight. A leaf.
  std::mutex mu_;
  std::map<std::string, base::SteadyTime> sent_;
  std::vector<PendingObservation> memory_;
  // One flush at a time; only ever tried, never waited for.
  std::mutex flushMu_;
  base::TaskGroup tasks_;  // declared last: stopped first
};

}  // namespace tavro::desktop
