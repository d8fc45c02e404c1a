// The daemon tunnel as this client drives it: the transition guard, the
// current attempt, its evidence, and what the client knows of the system
// tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "desktop/attempt_evidence.h"
#include "ipc/records.h"

namespace tavro::desktop {

// "tunnel startup timed out": the daemon stayed "connecting" past the start's
// bound (App::kTunnelStartBound).
extern const base::Error ErrTunnelStartTimedOut;

// Counts the tunnel starts and stops under way and remembers when the last
// one ended. The API client's network gate asks busy() so a request failing
// meanwhile, or shortly after, is not taken for offline.
class TunnelTransition {
 public:
  static constexpr base::Duration kSettle = std::chrono::seconds(3);
  using Now = std::function<base::SteadyTime()>;

  // now: the monotonic time; the system's when empty.
  explicit TunnelTransition(Now now = {}) : now_(std::move(now)) {}

  // Marks a transition as running; the returned function ends it, once,
  // however often it is called.
  std::function<void()> begin();
  // A transition runs, or the last one ended less than 3 seconds ago.
  bool busy() const;
  // A transition runs.
  bool running() const;
  base::SteadyTime clock() const;

 private:
  Now now_;
  mutable std::mutex mu_;  // tunnelTransition.mu: a leaf; the clock hook is called under it
  int active_ = 0;
  std::optional<base::SteadyTime> endedAt_;
};

// The daemon's attempt has ended: its state is "stopped" or "failed"; without
// an attempt record, the daemon is disconnected or failed.
bool stopTerminal(const ipc::StatusResult& s);

// What a started attempt gave back.
struct TunnelStart {
  std::string attemptID;
  std::string status;
};

struct TunnelAttemptState {
  std::mutex mu;  // tunnelAttemptMu: held only for a copy or one edit
  std::string attemptID;
  uint64_t evidenceIndex = 0;
};

// The prober's result of an attempt's first round, as its JSON record.
using AttemptEvidenceList = AttemptEvidence<json::Value>;

struct AttemptEvidenceState {
  // attemptEvidenceMu is the list's own mutex: a leaf.
  AttemptEvidenceList list;
};

// Answers of the orphan check ("unknown", "none", "skipped", "cleaned",
// "failed") and of the path confirmation ("skipped", "fresh", "confirmed",
// "failed").
struct OrphanTunnelOutput {
  std::string State;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("state", &OrphanTunnelOutput::State)); }
};
struct TunnelConfirmOutput {
  std::string State;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("state", &TunnelConfirmOutput::State)); }
};

// The daemon's last word on the tunnel, trusted for 15 seconds.
struct TunnelTruth {
  static constexpr base::Duration kFresh = std::chrono::seconds(15);
  static constexpr base::Duration kOrphanThrottle = std::chrono::seconds(10);

  std::mutex mu;         // truth.mu: taken before connectionMu
  std::mutex confirmMu;  // only ever tried
  std::string systemTunnel;  // "present", "absent" or "" (unknown)
  std::string appTunnel;     // "connected", "connecting", "disconnecting", "reasserting", "disconnected" or ""
  std::optional<base::SteadyTime> observedAt;
  std::optional<base::SteadyTime> orphanCheck;  // the last check that passed the throttle
  bool orphanCleanupFailed = false;
};

}  // namespace tavro::desktop
