// The device network as the watchers follow it.
#pragma once

#include <mutex>
#include <string>

#include "base/context.h"
#include "networkstatus/network_status.h"

namespace tavro::desktop {

struct NetworkWatchState {
  std::mutex mu;  // networkMu
  networkstatus::State previous;
  std::string pausedNode;
  std::string pausedPool;
  bool retrying = false;
  bool pausing = false;
  bool recovered = false;
  bool clockChanged = false;
  base::CancelFunc cancel;
};

}  // namespace tavro::desktop
