// Evidence of each prepared connect attempt, kept in memory only: when its
// configuration was built, when the daemon was asked to start the tunnel and
// what it answered, what the daemon reported of its own attempt, how the first
// probe round went, and how the attempt ended.
//
// Records are values: an edit changes the stored record only, and nothing the
// edit was built from is shared with it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "base/wire_enum.h"
#include "desktop/connect_mode.h"
#include "ipc/records.h"

namespace tavro::desktop {

// What became of the "StartTunnel" request.
enum class StartResult { kNone, kAck, kIPCError, kIPCTimeout };
// "", "ack", "ipc_error", "ipc_timeout".
std::string_view StartResultText(StartResult r);
// "ack" without an error, "ipc_timeout" for a deadline expiry or a
// cancellation, else "ipc_error".
StartResult StartResultOf(const base::Error& err);

// How an attempt ended: "failed" after a failed preparation, else the daemon
// attempt's own state, kept as it came.
enum class AttemptState { kUnknown, kConnected, kStopped, kFailed };
inline constexpr base::WireName<AttemptState> kAttemptStateNames[] = {
    {AttemptState::kConnected, "connected"},
    {AttemptState::kStopped, "stopped"},
    {AttemptState::kFailed, "failed"},
};
constexpr auto WireNames(AttemptState) {
  return std::span(kAttemptStateNames);
}

// Why an attempt failed: the reasons of the client's own connect, or the
// daemon attempt's reason, kept as it came. kCleanupFailed: the daemon could
// not clean its attempt up.
enum class AttemptFailure { kUnknown, kConfigFailed, kProbeFailed, kCandidateTimeout, kCleanupFailed };
inline constexpr base::WireName<AttemptFailure> kAttemptFailureNames[] = {
    {AttemptFailure::kConfigFailed, "config_failed"},
    {AttemptFailure::kProbeFailed, "probe_failed"},
    {AttemptFailure::kCandidateTimeout, "candidate_timeout"},
    {AttemptFailure::kCleanupFailed, "cleanup_failed"},
};
constexpr auto WireNames(AttemptFailure) {
  return std::span(kAttemptFailureNames);
}

// The daemon attempt's state and failure reason, their texts kept as they
// came; a text the tables lack compares equal to no known member.
inline base::OpenEnum<AttemptState> AttemptStateOf(const ipc::TunnelAttemptEvidence& attempt) {
  return base::OpenEnum<AttemptState>::FromText(attempt.state);
}
inline base::OpenEnum<AttemptFailure> AttemptFailureOf(const ipc::TunnelAttemptEvidence& attempt) {
  return base::OpenEnum<AttemptFailure>::FromText(attempt.failure_reason);
}
// The daemon attempt is over: stopped or failed.
inline bool AttemptEnded(const ipc::TunnelAttemptEvidence& attempt) {
  const base::OpenEnum<AttemptState> s = AttemptStateOf(attempt);
  return s == AttemptState::kStopped || s == AttemptState::kFailed;
}

// The fields of a record that do not depend on the prober. Unset times are
// zero, unset texts empty.
struct AttemptTimeline {
  std::string NodeID;
  ConnectMode Mode = ConnectMode::kUnknown;  // kManual, or kAuto for an attempt with a time budget
  std::string AttemptID;  // the daemon's attempt identifier
  base::Time ConfigStartedAt;
  base::Time ConfigCompletedAt;
  base::Time StartSentAt;
  base::Time StartAckAt;
  StartResult Start = StartResult::kNone;
  std::optional<ipc::TunnelAttemptEvidence> ServiceAttempt;
  base::Time R1StartedAt;
  base::Time R1CompletedAt;
  base::Time ConnectSentAt;
  base::OpenEnum<AttemptState> TerminalState;
  base::OpenEnum<AttemptFailure> FailureReason;
  std::string CleanupTrigger;  // the daemon attempt's "cleanup_trigger"
  base::Time StopSentAt;
  base::Time StopTerminalAt;
};

// What a daemon status tells about the attempt: a non-empty "attempt_id"
// replaces AttemptID; an attempt record becomes ServiceAttempt, its state
// TerminalState, its non-empty failure reason FailureReason and its clean-up
// trigger CleanupTrigger.
void RecordServiceAttempt(AttemptTimeline& rec, const ipc::StatusResult& status);

// One attempt's record: the timeline and the first probe round's result.
template <class ProbeResult>
struct ConnectionAttemptRecord : AttemptTimeline {
  std::optional<ProbeResult> Probe;
};

// A copy of the record that shares nothing with it: the daemon's evidence,
// its phase table and the probe's rounds are values, so a copy is deep.
template <class ProbeResult>
ConnectionAttemptRecord<ProbeResult> CloneConnectionAttemptRecord(const ConnectionAttemptRecord<ProbeResult>& r) {
  return r;
}

// The list of records, addressed by index. Indexes never change; only the
// newest kKeep records are kept (nothing reads a record once its attempt has
// ended), and an index that is gone or was never given is ignored.
template <class ProbeResult>
class AttemptEvidence {
 public:
  using Record = ConnectionAttemptRecord<ProbeResult>;
  static constexpr size_t kKeep = 64;

  // Appends a record with these fields and returns its index.
  int64_t Begin(std::string nodeID, ConnectMode mode, base::Time configStartedAt) {
    std::lock_guard lock(mu_);
    Record r;
    r.NodeID = std::move(nodeID);
    r.Mode = mode;
    r.ConfigStartedAt = configStartedAt;
    records_.push_back(std::move(r));
    while (records_.size() > kKeep) {
      records_.pop_front();
      ++base_;
    }
    return base_ + static_cast<int64_t>(records_.size()) - 1;
  }

  // Applies edit to the record at index, under the list's mutex (the edit
  // must only assign fields). An unknown index or a missing edit does nothing.
  void Update(int64_t index, const std::function<void(Record&)>& edit) {
    if (!edit) return;
    std::lock_guard lock(mu_);
    if (Record* r = at(index)) edit(*r);
  }

  // A copy of the record at index.
  std::optional<Record> Get(int64_t index) const {
    std::lock_guard lock(mu_);
    const Record* r = const_cast<AttemptEvidence*>(this)->at(index);
    if (!r) return std::nullopt;
    return *r;
  }

  // The daemon's attempt identifier of the record at index; empty when unknown.
  std::string AttemptIDAt(int64_t index) const {
    std::lock_guard lock(mu_);
    const Record* r = const_cast<AttemptEvidence*>(this)->at(index);
    return r ? r->AttemptID : std::string();
  }

  // Number of indexes given so far.
  int64_t Size() const {
    std::lock_guard lock(mu_);
    return base_ + static_cast<int64_t>(records_.size());
  }

 private:
  Record* at(int64_t index) {
    if (index < base_ || index - base_ >= static_cast<int64_t>(records_.size())) return nullptr;
    return &records_[static_cast<size_t>(index - base_)];
  }

  mutable std::mutex mu_;  // attemptEvidenceMu: a leaf, held for one copy or one edit
  std::deque<Record> records_;
  int64_t base_ = 0;  // index of records_.front()
};

}  // namespace tavro::desktop
