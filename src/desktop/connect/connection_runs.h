// The state of connection runs and control tasks that App owns: the
// connect-run lock, the current run's cancel function and epoch, the user's
// intent, and the control tasks (short background jobs, such as kill-switch
// apply, disconnect replay and flushes, that shutdown cancels and waits for).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/task_group.h"
#include "base/time.h"
#include "desktop/run_lock.h"

namespace tavro::desktop {

struct ConnectRunState {
  // autoRunMu: the connect-run lock, held by one connect or recovery run and
  // by a log-out; taken before mu. It has no owning thread (see RunLock), and
  // is built on first use with the App's clock.
  std::once_flag runLockOnce;
  std::unique_ptr<RunLock> runLock;
  // The hold taken by tryLockConnectRun, given back by unlockConnectRun (the
  // log-out holds the lock across calls); guarded by heldMu, a leaf.
  std::mutex heldMu;
  std::optional<RunLockGuard> held;
  // autoMu: inside it controlMu, connectionMu, serversMu, the ladder's lock,
  // the remote-configuration manager's lock and progressMu.
  std::mutex mu;
  base::CancelFunc autoCancel;
  // Which run autoCancel belongs to: a finish clears only its own.
  uint64_t runID = 0;
  uint64_t nextRunID = 0;
  bool stoppedRunDraining = false;
  uint64_t connectionEpoch = 0;
  int manualFailures = 0;  // failed manual connects in a row
  std::string selectedManualNode;
  bool autoPromptShown = false;
  std::string autoPromptPool;
};

struct ControlState {
  // controlMu: taken inside autoMu (see App); held for a copy or one edit,
  // and across the user-disconnected marker file's creation and removal.
  std::mutex mu;
  // Parent of every control task; cancelled once, at shutdown.
  base::Context context;
  base::CancelFunc cancel;
  bool closed = false;  // no further control task is accepted
  bool disconnected = false;
  bool trafficExceeded = false;
  bool firewallBlocked = false;
  base::Time firewallChecked;
  bool firewallQuerying = false;
  uint64_t firewallRevision = 0;
  // The running control tasks (waited for without holding mu).
  std::unique_ptr<base::TaskGroup> tasks;
};

}  // namespace tavro::desktop
