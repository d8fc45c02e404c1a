// Connection mode, connection runs and the auto-select pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "desktop/connect_mode.h"
#include "desktop/run_lock.h"

namespace tavro::desktop {

// The epoch a piece of work belongs to; beginConnectionRun prefers it over
// its epoch argument.
inline constexpr base::ContextKey<uint64_t> connectionEpochKey{"connectionEpoch"};
// Set (true) by the recovery paths on a switch they start.
inline constexpr base::ContextKey<bool> autoSwitchKey{"autoSwitch"};

// One connection run: its context (cancelled by a stop) and the function
// that ends it (cancels the context and ends the registration; later calls
// do nothing).
struct ConnectionRun {
  base::Context ctx;
  std::function<void()> finish;
};

// The content of "connection-mode.json": one compact object.
struct ConnectionSelection {
  // As read: any text; loadConnectionSelection makes it "auto" or "manual".
  base::OpenEnum<ConnectMode> Mode = ConnectMode::kAuto;
  std::string NodeID;        // always empty in auto mode
  base::Time SuppressUntil;  // no auto-select prompt before it; zero: none

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = ConnectionSelection;
    return std::make_tuple(F("mode", &S::Mode), F("nodeId", &S::NodeID, Omit::kEmpty),
                           F("suppressUntil", &S::SuppressUntil));
  }
};

struct ConnectionModeOutput {
  ConnectMode Mode = ConnectMode::kUnknown;
  std::string NodeID;
  bool AutoSelectAvailable = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    using S = ConnectionModeOutput;
    return std::make_tuple(F("mode", &S::Mode), F("nodeId", &S::NodeID, Omit::kEmpty),
                           F("autoSelectAvailable", &S::AutoSelectAvailable));
  }
};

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

}  // namespace tavro::desktop
