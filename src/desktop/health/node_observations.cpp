/*
 * Builds failure reports about nodes, sends them from background tasks and keeps undelivered ones
 * in a queue. A report must pass the offline check and the per-node allowance; it then flushes
 * older entries and sends itself, and a failed send goes to HandleObservationError, which queues
 * or drops it. RetryPendingAsync runs the same flush without a new report. mu_ guards the
 * allowance map and each load or save of the queue and is released during sends, while flushMu_
 * keeps a second flush out.
 */
#include "desktop/health/node_observations.h"

#include <algorithm>
#include <unordered_set>

#include "apirecords/errors.h"
#include "base/files.h"
#include "ids/ids.h"

namespace tavro::desktop {

namespace {

constexpr const char* kTCPTimeout = "tcp_timeout";
constexpr const char* kRealityHandshake = "reality_handshake_failed";
constexpr const char* kHTTPSProbe = "https_probe_failed";

bool coreStage(const std::string& s) { return s == kTCPTimeout || s == kRealityHandshake; }

// Newest `limit` entries, one per event identifier (the first one kept).
std::vector<PendingObservation> dedupeAndCap(std::vector<PendingObservation> list, size_t limit) {
  std::unordered_set<std::string> seen;
  std::vector<PendingObservation> out;
  out.reserve(list.size());
  for (auto& e : list) {
    // The set takes a copy of the identifier before the entry is moved, and second is true just
    // for the first entry with that identifier.
    if (seen.insert(e.request.EventID).second) out.push_back(std::move(e));
  }
  // The list runs oldest first, so the surplus is cut from the front: 23 unique entries with a
  // limit of 20 lose the first 3. Without the size test, end() - limit would point before begin()
  // on a shorter list.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

}  // namespace

json::Value PendingObservation::ToJson() const {
  json::Value v = json::Value::object();
  v["request"] = json::EncodeValue(request);
  v["createdAt"] = base::FormatRFC3339Nano(createdAt);
  return v;
}

// Strict on purpose of loadLocked, which gives up the whole list when one record fails here. The
// request is decoded before createdAt is checked, so out may be half filled when an error comes
// back.
base::Error PendingObservation::FromJson(const json::Value& v, PendingObservation& out) {
  if (!v.is_object()) return json::TypeError(v, "object");
  const json::Value* req = json::FindMember(v, "request");
  if (!req) return base::Error::New("pending observation: no request");
  if (base::Error e = json::DecodeValue(*req, out.request)) return e;
  const json::Value* created = json::FindMember(v, "createdAt");
  if (!created || !created->is_string()) return base::Error::New("pending observation: no createdAt");
  auto t = base::ParseRFC3339(created->get<std::string>());
  if (!t) return t.error();
  out.createdAt = *t;
  return {};
}

// The core failure wins over the count: "tcp_timeout" with 2 successes stays "tcp_timeout".
// Another text gives "https_probe_failed" with 1 success and an empty stage with 0, which
// ReportIndependentFailureAsync then ignores.
std::string independentFailureStage(const std::string& coreFailure, int distinctSuccess) {
  if (coreStage(coreFailure)) return coreFailure;
  if (distinctSuccess >= 1) return kHTTPSProbe;
  return "";
}

bool shouldQueueObservation(const base::Error& err) {
  if (!err) return false;
  // An API error is decided by its status alone: 503 is kept, 404 is dropped. The session test
  // below is reached just by errors that carry no such answer.
  if (auto a = apirecords::AsAPIError(err)) return a->StatusCode >= 500;
  return !apirecords::IsSessionInvalid(err);
}

std::string shortID(const std::string& id) { return id.size() <= 8 ? id : id.substr(0, 8); }

NodeObservations::NodeObservations(NodeObservationsOptions opts) : opts_(std::move(opts)) {
  // A caller can overwrite the default clock with null, and the methods below dereference it
  // without a test.
  if (!opts_.clock) opts_.clock = &base::SystemClock();
}

// The tasks capture this, so they have to end before the members they use are destroyed.
NodeObservations::~NodeObservations() { tasks_.Shutdown(); }

void NodeObservations::log(const std::string& line) const {
  if (opts_.diagnosticLog) opts_.diagnosticLog(line);
}

void NodeObservations::ReportIndependentFailureAsync(ObservationPhase phase, const std::string& nodeID,
                                                     const std::string& connectionID, const std::string& deviceID,
                                                     const std::string& stage, const base::Time& occurredAt) {
  if (stage.empty() || nodeID.empty() || deviceID.empty() || !opts_.send) return;
  // Captures by value, because the referenced arguments may be gone by the time the task runs.
  tasks_.Go([=, this](const base::Context&) {
    ReportIndependentFailure(phase, nodeID, connectionID, deviceID, stage, occurredAt);
  });
}

void NodeObservations::ReportStallObservation(const base::Time& seen, const std::string& category,
                                              const std::string& nodeID, const std::string& connectionID,
                                              const std::string& deviceID, const ipc::StatusResult& status) {
  if (category == "free_shared") return;
  const base::Time at = seen.IsZero() ? now() : seen;
  // Unlike independentFailureStage, this falls back to "https_probe_failed" for every other core
  // failure, an empty one included, so a stall always has a stage to report.
  const std::string stage = coreStage(status.core_failure) ? status.core_failure : std::string(kHTTPSProbe);
  ReportIndependentFailureAsync(ObservationPhase::kInSessionStall, nodeID, connectionID, deviceID, stage, at);
}

void NodeObservations::RetryPendingAsync() {
  if (!opts_.send || offline()) return;
  tasks_.Go([this](const base::Context& group) {
    // The budget covers the whole flush, not each entry. Being derived from the group's context,
    // it also ends when that context is cancelled.
    auto [ctx, cancel] = base::WithTimeout(group, kBudget, *opts_.clock);
    base::ScopedCancel done(cancel);
    FlushPending(ctx);
  });
}

void NodeObservations::ReportIndependentFailure(ObservationPhase phase, const std::string& nodeID,
                                                const std::string& connectionID, const std::string& deviceID,
                                                const std::string& stage, const base::Time& occurredAt) {
  if (!opts_.send) return;
  // Must come before ObservationAllowed, which records the attempt: the other way round, an
  // offline device would use up the node's ten minutes without sending anything.
  if (offline()) return;
  if (!ObservationAllowed(nodeID)) return;
  apirecords::NodeObservationRequest req;
  // Made once per observation and stored with the request, so a queued entry is resent under the
  // same identifier, and the queue can recognise duplicates by it.
  req.EventID = opts_.newEventID ? opts_.newEventID() : ids::NewUUID();
  // Only a stall names its connection; for an initial connect the argument is ignored.
  if (phase == ObservationPhase::kInSessionStall) req.ConnectionID = connectionID;
  req.NodeID = nodeID;
  req.DeviceID = deviceID;
  req.FailureStage = stage;
  req.Phase = std::string(base::ToWire(phase));
  req.OccurredAt = base::FormatRFC3339(occurredAt.IsZero() ? now() : occurredAt);
  // One deadline for the flush and the new send together: if the older entries take 4 seconds, 1
  // second is left for this one.
  auto [ctx, cancel] = base::WithTimeout(tasks_.context(), kBudget, *opts_.clock);
  base::ScopedCancel done(cancel);
  FlushPending(ctx);
  if (base::Error err = opts_.send(ctx, req)) {
    HandleObservationError(err, req);
    return;
  }
  log("node observation sent phase=" + req.Phase + " stage=" + stage + " event=" + shortID(req.EventID));
}

// Lookup and update share one lock, so two reports for the same node cannot both pass. The time is
// recorded before the send, so a failed send uses the allowance too. A refusal does not move it:
// of attempts at 0, 9 and 11 minutes, the first and last pass. The steady clock keeps wall-clock
// changes out of this.
bool NodeObservations::ObservationAllowed(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  const base::SteadyTime t = opts_.clock->Steady();
  if (auto it = sent_.find(nodeID); it != sent_.end() && t - it->second < kAllowance) return false;
  sent_[nodeID] = t;
  return true;
}

void NodeObservations::HandleObservationError(const base::Error& err, const apirecords::NodeObservationRequest& req) {
  if (!shouldQueueObservation(err)) {
    log("node observation dropped event=" + shortID(req.EventID));
    return;
  }
  {
    // The scope ends before the last log call, so the callback does not run under mu_.
    std::lock_guard lock(mu_);
    auto list = loadLocked();
    for (const auto& e : list) {
      if (e.request.EventID == req.EventID) return;
    }
    // The 24 hours count from this moment, not from the request's OccurredAt.
    list.push_back(PendingObservation{req, now()});
    // With 20 entries already waiting, the new one pushes out the oldest.
    saveLocked(dedupeAndCap(std::move(list), kMaxQueued));
  }
  log("node observation queued event=" + shortID(req.EventID));
}

void NodeObservations::FlushPending(const base::Context& ctx) {
  if (!opts_.send) return;
  // Held until the function returns, so the final save is covered as well as the sends. mu_ is
  // taken inside it, and no code here takes them in the opposite order.
  std::unique_lock flushing(flushMu_, std::try_to_lock);
  if (!flushing.owns_lock()) return;
  std::vector<PendingObservation> list;
  {
    std::lock_guard lock(mu_);
    list = loadLocked();
  }
  if (list.empty()) return;
  // Event identifiers this flush sent or dropped; everything else stays.
  std::set<std::string> finished;
  const base::Time t = now();
  for (const auto& e : list) {
    // loadLocked already filters old entries from the file but returns the memory queue
    // unfiltered, so this is where expired entries leave the latter.
    if (t.Sub(e.createdAt) > kMaxAge) {
      finished.insert(e.request.EventID);
      continue;
    }
    base::Error err = opts_.send(ctx, e.request);
    // A failure worth keeping ends the loop, so this entry and the ones behind it stay in order.
    // With A, B, C and a 503 for B, only A is finished. A refusal such as 400 does not stop the
    // loop; that entry counts as finished and is removed.
    if (err && shouldQueueObservation(err)) break;
    finished.insert(e.request.EventID);
  }
  std::lock_guard lock(mu_);
  auto current = loadLocked();
  std::erase_if(current, [&](const PendingObservation& e) { return finished.contains(e.request.EventID); });
  saveLocked(dedupeAndCap(std::move(current), kMaxQueued));
}

std::vector<PendingObservation> NodeObservations::Pending() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

void NodeObservations::Wait() { tasks_.Wait(); }

// The caller holds mu_. A file that cannot be read or parsed counts as an empty queue, and the
// next save replaces or removes it.
std::vector<PendingObservation> NodeObservations::loadLocked() {
  if (opts_.queuePath.empty()) return memory_;
  std::vector<PendingObservation> out;
  auto text = base::ReadFileSkippingBOM(opts_.queuePath, 1u << 20);
  if (!text) return out;
  auto v = json::Parse(*text);
  if (!v || !v->is_array()) return out;
  const base::Time t = now();
  for (const auto& item : *v) {
    PendingObservation e;
    if (PendingObservation::FromJson(item, e)) return {};  // not a list of these records
    if (t.Sub(e.createdAt) > kMaxAge) continue;
    out.push_back(std::move(e));
  }
  return out;
}

void NodeObservations::saveLocked(const std::vector<PendingObservation>& list) {
  if (opts_.queuePath.empty()) {
    memory_ = list;
    return;
  }
  // No entries means no file, which loadLocked reads back as an empty queue.
  if (list.empty()) {
    (void)base::RemoveFile(opts_.queuePath);
    return;
  }
  const std::string dir = base::DirName(opts_.queuePath);
  // MakeDirs yields an error on failure; the save then gives up.
  if (!dir.empty() && !base::FileExists(dir) && base::MakeDirs(dir, 0700)) return;
  json::Value arr = json::Value::array();
  for (const auto& e : list) arr.push_back(e.ToJson());
  base::WriteOptions w;
  w.mode = 0600;
  (void)base::WriteFileAtomic(opts_.queuePath, json::Dump(arr), w);
}

}  // namespace tavro::desktop
