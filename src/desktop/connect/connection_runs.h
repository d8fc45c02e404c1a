// ConnectionRuns: the connection runs of the client and the work that
// shutdown waits for.
//
// - The connect-run lock (autoRunMu, see RunLock): one connect or recovery
//   run drives the tunnel at a time; a log-out holds it across calls.
// - The connection epoch: a user's stop advances it, so that the stop wins
//   over every connect running or about to start; the current run's cancel
//   function, which the stop reaches.
// - The user's intent to stay disconnected, kept across restarts by the
//   "user-disconnected" marker file, and the traffic-exceeded mark.
// - The network-block answer (cached for 3 s) and its release.
// - The control tasks: short background jobs (kill-switch apply, disconnect
//   replay, flushes) that shutdown cancels and waits for.
//
// Locks: the connect-run lock before autoMu; inside autoMu controlMu (and,
// from the callers' work that runs under autoMu, the App's locks that the
// lock order in app.h names). controlMu is held for a copy or one edit, and
// across the marker file's creation and removal. heldMu is a leaf.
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
#include "base/result.h"
#include "base/task_group.h"
#include "base/time.h"
#include "desktop/connect/run_records.h"
#include "desktop/run_lock.h"

namespace tavro::desktop {

struct ConnectionRunsOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The data folder that holds the "user-disconnected" marker.
  std::string dataDir;
  // A line for the diagnostic log (a marker file that could not be written).
  std::function<void(const std::string& line)> diagnosticLog;
  // A run the user started begins (under autoMu): the other-VPN notice ends.
  std::function<void()> userRunStarted;
  // The host's own network is in use (else nothing is ever blocked).
  std::function<bool()> hostNetwork;
  // Asks the platform whether the network is blocked; absent: never.
  std::function<bool(const base::Context&)> networkBlockQuery;
  // Each time a connect that found the lock held reads the run state.
  std::function<void()> lockPolled;
  // The daemon's release of the network block after a stop ("ApplyKillSwitch"
  // {enabled false, mode "disconnected", userRelease}); absent: refused.
  std::function<base::Error(const base::Context&)> releaseBlock;
};

// The connection mode's memory of this process, guarded by autoMu.
struct ManualChoice {
  std::string selectedNode;  // the node last chosen, free shared ones too
  int failures = 0;          // failed manual connects in a row
  bool autoPromptShown = false;
  std::string autoPromptPool;
};

class ConnectionRuns {
 public:
  // The deadline of a control task that names none of its own.
  static constexpr base::Duration kControlTaskDeadline = std::chrono::seconds(15);

  explicit ConnectionRuns(ConnectionRunsOptions opts);
  // Shuts the control tasks down (cancelled and waited for).
  ~ConnectionRuns();
  ConnectionRuns(const ConnectionRuns&) = delete;
  ConnectionRuns& operator=(const ConnectionRuns&) = delete;

  // ---- The connect-run lock.
  RunLock& Lock() { return *runLock_; }
  // How a connect takes the lock (see RunLock::Lock).
  base::Result<RunLockGuard> LockForConnect(const base::Context& ctx, uint64_t epoch, bool userStarted,
                                            bool superseded);
  // Takes the lock without waiting and keeps it until ReleaseHeld: true when
  // taken.
  bool TryHold();
  // Keeps a guard the caller took until ReleaseHeld (the log-out's wait).
  void Hold(RunLockGuard guard);
  void ReleaseHeld();

  // ---- Runs and the epoch.
  uint64_t Epoch();
  // A run of the given epoch (the context's connectionEpochKey wins over the
  // argument); refused ("cancelled") for a stale epoch, for a run the user
  // did not start while the user is disconnected, and after shutdown. A
  // user-started run ends the user's disconnect intent.
  base::Result<ConnectionRun> Begin(const base::Context& ctx, bool userStarted, uint64_t epoch);
  // Advances the epoch, records the user's intent to stay disconnected and
  // cancels the running run (marking it as draining).
  void CancelAll();
  // A stopped run is on its way out: a user's connect may wait for the lock.
  void MarkStoppedRunDraining();
  bool StoppedRunDraining();
  // A run is registered (begun and not finished).
  bool RunRegistered();
  // Runs publish under autoMu unless ctx has ended, the epoch moved or the
  // user has disconnected; true when it ran.
  bool PublishIfCurrent(const base::Context& ctx, uint64_t epoch, const std::function<void()>& publish);
  // Runs fn under autoMu with the connection mode's memory.
  void WithManualChoice(const std::function<void(ManualChoice&)>& fn);

  // ---- The user's intent.
  // The flag or the marker file.
  bool UserDisconnected();
  void SetUserDisconnected(bool disconnected);
  std::string UserDisconnectedPath() const;
  bool TrafficExceeded();
  void SetTrafficExceeded(bool exceeded);

  // ---- The network block.
  // Whether the network is blocked; a fresh answer (3 s) is reused, and one
  // query runs at a time.
  bool NetworkBlocking(const base::Context& ctx);
  // Asks the daemon to release the block; once it has, the block is gone.
  base::Error ReleaseNetworkBlock(const base::Context& ctx);
  // The block is gone: not blocked, and the cached answer dropped.
  void MarkNetworkBlockReleased();
  // The next NetworkBlocking asks again.
  void ForgetNetworkBlockAnswer();

  // ---- Control tasks.
  // Opens the control tasks (once, at construction); before it every task is
  // dropped.
  void OpenControlTasks();
  // Starts the task with its own deadline, cancelled at shutdown; dropped
  // once the control tasks are closed.
  void RunControlTask(base::Duration deadline, std::function<void(const base::Context&)> task);
  // The same with kControlTaskDeadline.
  void RunControlTask(std::function<void(const base::Context&)> task);
  // Refuses further tasks (and runs) and cancels the running ones.
  void CloseControlTasks();
  // Waits for the accepted tasks (never holding controlMu).
  void WaitControlTasks();
  // Closes, then ends the task group (cancelled and waited for).
  void ShutdownControlTasks();

 private:
  const ConnectionRunsOptions opts_;
  // The connect-run lock; its run state is read under mu_.
  std::unique_ptr<RunLock> runLock_;
  // The hold of TryHold/Hold, given back by ReleaseHeld (heldMu, a leaf).
  std::mutex heldMu_;
  std::optional<RunLockGuard> held_;

  // autoMu.
  std::mutex mu_;
  base::CancelFunc runCancel_;
  // Which run runCancel_ belongs to: a finish clears only its own.
  uint64_t runID_ = 0;
  uint64_t nextRunID_ = 0;
  bool stoppedRunDraining_ = false;
  uint64_t epoch_ = 0;
  ManualChoice choice_;

  // controlMu.
  std::mutex controlMu_;
  base::CancelFunc controlCancel_;
  bool closed_ = false;  // no further control task or run is accepted
  bool disconnected_ = false;
  bool trafficExceeded_ = false;
  bool blocked_ = false;
  base::Time blockChecked_;
  bool blockQuerying_ = false;
  uint64_t blockRevision_ = 0;
  // The running control tasks (waited for without holding controlMu).
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace tavro::desktop
