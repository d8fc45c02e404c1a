// Control tasks: short background jobs (kill-switch apply, disconnect
// replay, flushes) that shutdown cancels and waits for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/task_group.h"
#include "base/time.h"

namespace tavro::desktop {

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
