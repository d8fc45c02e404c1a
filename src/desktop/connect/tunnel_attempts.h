// Tunnel attempts: every connect, switch, stop and clean-up drives the daemon
// through these operations. The daemon decides what an attempt is; the client
// sends "StartTunnel" / "StopTunnel", reads the daemon's status record, and
// remembers the current attempt and its evidence record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/attempt_evidence.h"
#include "ipc/client.h"
#include "ipc/records.h"

namespace tavro::desktop {

// "tunnel startup timed out": the daemon stayed "connecting" past the start's
// bound (TunnelAttempts::kStartBound).
extern const base::Error ErrTunnelStartTimedOut;

// The prober's result of an attempt's first round, as its JSON record.
using AttemptEvidenceList = AttemptEvidence<json::Value>;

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

// The current attempt: the daemon's identifier (empty when unknown) and the
// index of its evidence record.
struct CurrentAttempt {
  std::string attemptID;
  uint64_t evidenceIndex = 0;
};

struct TunnelAttemptsOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  std::shared_ptr<ipc::Client> daemon;        // never null
  // Edits the evidence record at the index (no record: nothing).
  std::function<void(uint64_t index, const std::function<void(AttemptEvidenceList::Record&)>& edit)> updateEvidence;
  // The daemon's terminal status after a stop, taken as the tunnel's truth.
  std::function<void(const ipc::StatusResult&)> observeSystemTunnel;
  // Closes the tunnel era's control-plane connections (inside the stop's
  // transition).
  std::function<void()> dropTunnelEraConnections;
  // The started tunnel runs with a routing choice: the journal keeps it.
  std::function<void(const base::Context&)> routingEstablished;
  // The daemon is idle while a connection record may still be held.
  std::function<void(const base::Context&, const ipc::StatusResult&)> settleOrphanedConnection;
  // The inner stop of a stale attempt (trigger "switching"): the stop's
  // error, none when it succeeded.
  std::function<base::Error(const base::Context&)> stopStale;
  std::function<void(const std::string&)> diagnosticLog;
};

class TunnelAttempts {
 public:
  // How long a start may stay "connecting" before it fails: the daemon's own
  // engine start and a first handshake on a slow line take well under 30 s,
  // and a daemon that never settles frees the connect (and the connect-run
  // lock) within a minute instead of holding it until the user stops.
  static constexpr base::Duration kStartBound = std::chrono::seconds(45);

  explicit TunnelAttempts(TunnelAttemptsOptions options);
  TunnelAttempts(const TunnelAttempts&) = delete;
  TunnelAttempts& operator=(const TunnelAttempts&) = delete;

  // Starts the attempt and waits until the daemon reports it connected,
  // failed, or still connecting after kStartBound.
  base::Result<TunnelStart> Start(const base::Context& ctx, uint64_t evidenceIndex, const ipc::StartTunnelParams& p);
  // Stops the current attempt (9 s) and waits for the daemon's terminal state.
  base::Result<ipc::StopTunnelResult> Stop(const base::Context& ctx, const std::string& reason);
  // No error when the daemon is idle or the stale attempt was stopped.
  base::Error EnsureIdle(const base::Context& ctx);
  // True when the daemon reached a settled idle state within the budget.
  bool CleanupSettled(const base::Context& ctx, base::Duration budget);

  void Set(const std::string& attemptID, uint64_t evidenceIndex);
  void SetAttemptID(const std::string& attemptID);
  void SetEvidenceIndex(uint64_t evidenceIndex);
  CurrentAttempt Current();
  // The status names an attempt, and it is the current one (or none is known).
  bool Matches(const ipc::StatusResult& status);
  TunnelTransition& Transition() { return transition_; }

 private:
  void updateEvidence(uint64_t index, const std::function<void(AttemptEvidenceList::Record&)>& edit);
  void recordServiceAttempt(uint64_t index, const ipc::StatusResult& status);
  void diagnosticLog(const std::string& line);
  base::Result<ipc::StartTunnelResult> sendStart(const base::Context& ctx, uint64_t evidenceIndex,
                                                 const ipc::StartTunnelParams& p);
  base::Result<TunnelStart> awaitStarted(const base::Context& ctx, uint64_t evidenceIndex,
                                         const ipc::StartTunnelParams& p, const std::string& attemptID);
  base::Error sendStop(const base::Context& ctx, const ipc::StopTunnelParams& params, ipc::StopTunnelResult& result);
  base::Result<ipc::StopTunnelResult> awaitStopped(const base::Context& ctx, const CurrentAttempt& attempt,
                                                   base::Error stopErr, ipc::StopTunnelResult result);

  TunnelAttemptsOptions options_;
  TunnelTransition transition_;
  std::mutex mu_;  // tunnelAttemptMu: held only for a copy or one edit
  CurrentAttempt current_;
};

}  // namespace tavro::desktop
