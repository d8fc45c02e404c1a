// The daemon tunnel as this client drives it: the transition guard, the
// current attempt, its evidence, and what the client knows of the system
// tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tavro::desktop {

// Set while a tunnel start or stop is under way; the API client's network
// gate asks busy() so a request failing meanwhile is not taken for offline.
struct TunnelTransition {
  std::atomic<int> running{0};
  bool busy() const { return running.load(std::memory_order_acquire) > 0; }
};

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

struct AttemptEvidenceState {
  std::mutex mu;  // attemptEvidenceMu: held only for a copy or one edit
};

struct TunnelTruth {
  std::mutex mu;         // truth.mu: taken before connectionMu
  std::mutex confirmMu;  // only ever tried
  std::string systemTunnel;  // "present", "absent" or "" (unknown)
  bool orphanCleanupFailed = false;
};

}  // namespace tavro::desktop
