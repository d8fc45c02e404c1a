// The queue of disconnect reports not yet delivered to the service.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace tavro::desktop {

struct DisconnectQueueState {
  std::mutex replayMu;  // disconnectReplayMu: before queueMu and before recoveryMu
  std::mutex queueMu;   // disconnectQueueMu: never held with recoveryMu
  std::set<std::string> guestConnections;
  std::set<std::string> guestEvents;
};

}  // namespace tavro::desktop
