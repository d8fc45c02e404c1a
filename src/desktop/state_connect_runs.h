// Connection mode, connection runs and the auto-select pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"

namespace tavro::desktop {

// One connection run: its context (cancelled by a stop) and the function
// that ends it.
struct ConnectionRun {
  base::Context ctx;
  std::function<void()> finish;
};

struct ConnectRunState {
  // autoRunMu: the connect-run lock, held by one connect or recovery run and
  // by a log-out; taken before mu.
  std::timed_mutex runMu;
  // autoMu: inside it controlMu, connectionMu, serversMu, the ladder's lock,
  // the remote-configuration manager's lock and progressMu.
  std::mutex mu;
  base::CancelFunc autoCancel;
  bool stoppedRunDraining = false;
  uint64_t connectionEpoch = 0;
  std::map<std::string, int> manualFailures;
  std::string selectedManualNode;
  bool autoPromptShown = false;
  std::string autoPromptPool;
};

}  // namespace tavro::desktop
