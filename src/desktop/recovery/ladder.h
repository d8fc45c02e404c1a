// The recovery ladder's driver: begins, raises and ends runs with their
// journal events, tries the candidates of levels S1 and S2, decides what
// follows a failed user-started connect, runs the timed retry loop of level
// S3 (one owned thread per loop) and the watchdog that restarts an intent
// left unguarded. It reaches the connect road only through the hooks of its
// options; an absent hook is a no-op or "false".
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
#include "base/task_group.h"
#include "desktop/connect_candidates.h"
#include "desktop/connect_records.h"
#include "desktop/recovery/ladder_state.h"
#include "desktop/report_rules.h"
#include "desktop/run_lock.h"
#include "desktop/connect/run_records.h"
#include "desktop/stores/active_connection_records.h"
#include "desktop/servers/server_snapshot.h"
#include "desktop/records/recovery_records.h"

namespace tavro::desktop {

// "recovery ladder: no candidate at this level".
extern const base::Error ErrLadderNoCandidate;

// Shortened timings (tests, benchmarks): a non-empty delay list replaces the
// retry delays, a positive poll the wait slice.
struct LadderTiming {
  std::vector<base::Duration> delays;
  base::Duration poll{0};
  base::Duration removedServiceRetry{0};
  base::Duration removedServiceLimit{0};
};

// Where the ladder's level and retry time can be read.
struct LadderSnapshot {
  bool present = false;
  LadderRunSnapshot run;
  std::optional<LadderIntent> intent;
};

// The origin of a run for a connection.
inline LadderOrigin LadderOriginOf(const ActiveConnection& c) {
  return LadderOrigin{c.NodeID, c.AutoPool, c.Category, c.CountryCode, c.Endpoint};
}

using LadderConnect = std::function<base::Result<ConnectResultOutput>(
    const base::Context& ctx, const ServerSnapshot& snapshot, const std::vector<apirecords::GroupedServer>& candidates,
    bool switched)>;

struct RecoveryLadderOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // One diagnostics-journal record (level "info", category "recovery").
  std::function<void(const std::string& event, json::Value fields)> journal;
  // A diagnostic line of the support log.
  std::function<void(const std::string& line)> diagnosticLog;
  std::function<std::optional<LadderTiming>()> timing;

  // The connect road.
  std::function<uint64_t()> currentEpoch;
  std::function<bool()> userDisconnected;
  std::function<bool()> hasActiveConnection;
  // The active connection's display category ("free_shared", ...).
  std::function<std::string()> activeCategory;
  std::function<bool()> networkUnavailable;
  std::function<std::optional<RunLockGuard>()> tryLockConnectRun;
  // A connection run that the user did not start.
  std::function<base::Result<ConnectionRun>(const base::Context& ctx, uint64_t epoch)> beginConnectionRun;
  // The service's health check; an error when it fails.
  std::function<base::Error(const base::Context& ctx)> healthCheck;
  // "forced_update" / "maintenance" while the remote configuration blocks.
  std::function<base::Error()> connectBlocked;
  // Makes sure a session exists; the classified failure.
  std::function<base::Error(const base::Context& ctx)> ensureSession;
  std::function<size_t()> pendingDisconnects;
  std::function<base::Error(const base::Context& ctx)> replayDisconnects;
  std::function<base::Result<std::shared_ptr<const ServerSnapshot>>(const base::Context& ctx, bool force)>
      serverSnapshot;
  std::function<std::shared_ptr<const ServerSnapshot>()> cachedSnapshot;
  std::function<base::Error(const base::Context& ctx, const ServerSnapshot& snapshot,
                            const apirecords::GroupedServer& server)>
      authorizeNode;
  // The origin's configuration refreshed: whether its endpoint changed.
  std::function<std::optional<bool>(const base::Context& ctx, const LadderOrigin& origin)> refreshedOriginEndpoint;
  LadderConnect connectSequence;
  // The automatic selection in mode "auto_reconnect" over a pool.
  std::function<base::Result<ConnectResultOutput>(const base::Context& ctx, const std::string& pool)> runAutoPool;
  std::function<bool(const ServerSnapshot& snapshot)> autoAvailable;
  std::function<std::string(const ServerSnapshot& snapshot)> planPool;
  std::function<std::vector<access::Section>(const ServerSnapshot& snapshot)> sections;
  std::function<CandidateEligible(const ServerSnapshot& snapshot)> eligible;
  // The tunnel stopped by policy (detached from every caller).
  std::function<void(const base::Context& ctx, DisconnectReason reason)> policyStop;
  // A connect of a manual origin recovered (to newNode; may be the origin).
  std::function<void(const base::Context& ctx, const std::string& origin, const std::string& newNode)> manualSwitched;
  // A pooled origin recovered by the automatic selection.
  std::function<void()> pooledRecovered;
  std::function<void(const std::string& category)> recoveryActivity;
  // The failed progress record's tried count raised to n.
  std::function<void(int64_t n)> raiseProgressTried;
  // The watchdog's conditions besides the intent itself.
  std::function<bool()> unguarded;
  // A stability event of the journal for a connection.
  std::function<void(const std::string& event, const ActiveConnection& connection)> recordStability;
  // The node goes to the failure memory.
  std::function<void(const std::string& nodeID)> recordFailure;
};

class RecoveryLadder {
 public:
  static constexpr base::Duration kPoll = std::chrono::seconds(1);
  static constexpr base::Duration kRoundDeadline = std::chrono::seconds(360);
  static constexpr base::Duration kWatchdogTick = std::chrono::seconds(1);

  explicit RecoveryLadder(RecoveryLadderOptions options);
  ~RecoveryLadder();
  RecoveryLadder(const RecoveryLadder&) = delete;
  RecoveryLadder& operator=(const RecoveryLadder&) = delete;

  // Ends every retry loop and waits for it.
  void Shutdown();

  LadderState& state() { return state_; }
  LadderSnapshot Snapshot() const;
  // None without a run.
  std::optional<LadderStatusOutput> StatusOutput(base::SteadyTime now) const;
  // The page's "retry now": no error when a retry loop was woken.
  base::Error RetryNow();

  // Bookkeeping with journal events.
  // The run's id, and whether a new run began (else the running one merged).
  LadderState::Begun Begin(LadderTrigger trigger, LadderLevel level, const LadderOrigin& origin);
  bool Advance(uint64_t id, LadderLevel level);
  std::optional<LadderRun> Finish(uint64_t id, const std::string& exitType);
  // Ends the running run as "superseded"; whether one was running.
  bool Supersede();
  void EndIntent(const std::string& reason);
  // Ends the running run as "connected"; its level's method, empty without one.
  std::string ConnectedMethod();
  bool RunActive() const { return state_.Snapshot().has_value(); }

  // Around each candidate of a connect sequence.
  void TracePick(const std::shared_ptr<LadderTrace>& trace, const std::string& nodeID, size_t index);
  void TraceResult(const std::shared_ptr<LadderTrace>& trace, const std::string& nodeID, size_t index,
                   const base::Error& err);

  // Levels.
  base::Result<ConnectResultOutput> S1(const base::Context& ctx, uint64_t id, const ServerSnapshot& snapshot,
                                       bool switched, const apirecords::GroupedServer& origin);
  base::Result<ConnectResultOutput> S2(const base::Context& ctx, uint64_t id, const ServerSnapshot& snapshot,
                                       bool originKnown, const std::string& pool, const apirecords::GroupedServer& origin);
  bool Terminal(const base::Context& ctx, const base::Error& err) const;
  static std::string ResultLabel(const base::Error& err);
  void ManualSwitched(const base::Context& ctx, const std::string& origin, const std::string& newNode);
  // After a user-started connect to a node whose trace began a run.
  base::Result<ConnectResultOutput> InitialFailure(const base::Context& ctx, const std::shared_ptr<LadderTrace>& trace,
                                                   uint64_t epoch, const base::Error& err);
  // After a user-started automatic selection that failed with "probe_failed".
  void AutoFailure(const std::string& pool, uint64_t epoch);
  base::Error TriedError(uint64_t id, const base::Error& err);
  // The recovery switch of a manual connection: the origin again when its
  // configuration changed, then S1, then S2.
  base::Result<ConnectResultOutput> ManualStallSwitch(const base::Context& ctx, uint64_t id,
                                                      const ServerSnapshot& snapshot, bool originChanged,
                                                      const apirecords::GroupedServer& origin,
                                                      const ActiveConnection& connection);

  // Level S3 and the watchdog.
  void HandoffS3(uint64_t id, uint64_t epoch, const LadderOrigin& origin);
  void WatchdogTick(base::SteadyTime now);
  // Calls WatchdogTick every second until ctx ends.
  void Watch(const base::Context& ctx);

 private:
  struct WaitOutcome {
    bool networkBack = false;
    bool alive = false;
  };
  void startLoop(uint64_t id, uint64_t epoch, bool immediate, const LadderOrigin& origin);
  void runRetryLoop(const base::Context& group, uint64_t id, uint64_t epoch, bool immediate, LadderOrigin origin);
  // true: the loop stops.
  bool retryRound(const base::Context& loop, uint64_t id, uint64_t epoch, bool firstRound, const LadderOrigin& origin);
  // The service checks before a round; a value ends the round with it.
  std::optional<bool> roundChecks(const base::Context& ctx, uint64_t id);
  // The round's server list; without one the round ends with endResult.
  struct RoundSnapshot {
    std::shared_ptr<const ServerSnapshot> snap;
    bool endResult = false;
  };
  RoundSnapshot roundSnapshot(const base::Context& ctx, uint64_t id);
  base::Result<ConnectResultOutput> retryOrigin(const base::Context& ctx, const base::Context& marked, uint64_t id,
                                                const ServerSnapshot& snap, const apirecords::GroupedServer& found,
                                                const LadderOrigin& origin);
  // S2, or the automatic selection of a pooled origin.
  base::Result<ConnectResultOutput> retryLastLevel(const base::Context& ctx, const base::Context& marked, uint64_t id,
                                                   const ServerSnapshot& snap, const apirecords::GroupedServer* found,
                                                   const LadderOrigin& origin);
  // The round's outcome; true: the loop stops.
  bool settleRound(const base::Context& loop, const base::Context& ctx, uint64_t id, uint64_t epoch,
                   const LadderOrigin& origin, const base::Result<ConnectResultOutput>& result);
  WaitOutcome wait(const base::Context& loop, uint64_t id, uint64_t epoch, base::Duration d,
                   const std::shared_ptr<LadderWake>& wake);
  bool waitNetwork(const base::Context& loop, uint64_t id, uint64_t epoch);
  bool alive(const base::Context& loop, uint64_t id, uint64_t epoch);
  bool endIntentAndStop(const base::Error& err);
  base::Duration delayFor(int round) const;
  base::Duration slice() const;
  void log(const std::string& event, json::Value fields) const;
  void recordExit(const LadderRun& run, const std::string& type);

  RecoveryLadderOptions o_;
  LadderState state_;
  base::TaskGroup loops_;
};

}  // namespace tavro::desktop
