// The daemon tunnel as this client drives it: the transition guard, the
// current attempt, its evidence, and what the client knows of the system
// tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "desktop/attempt_evidence.h"
#include "desktop/connect/tunnel_attempts.h"
#include "ipc/records.h"

namespace tavro::desktop {

struct AttemptEvidenceState {
  // attemptEvidenceMu is the list's own mutex: a leaf.
  AttemptEvidenceList list;
};

// Answers of the orphan check ("unknown", "none", "skipped", "cleaned",
// "failed") and of the path confirmation ("skipped", "fresh", "confirmed",
// "failed").
struct OrphanTunnelOutput {
  std::string State;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("state", &OrphanTunnelOutput::State)); }
};
struct TunnelConfirmOutput {
  std::string State;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("state", &TunnelConfirmOutput::State)); }
};

}  // namespace tavro::desktop
