// The early end of a first probe: the daemon already saw the engine's
// REALITY handshake fail or its TCP connection time out, and nothing has
// passed through the tunnel yet.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace tavro::desktop {

struct InitialFastSwitch {
  std::string Stage;      // "reality_handshake_failed" or "tcp_timeout"
  base::Duration Elapsed{0};  // from the tunnel start to the evidence
};

// "initial fast switch: <stage>", carrying the record; it tests as
// ErrTunnelProbeFailed, so the sequence moves on as for any failed probe.
base::Error InitialFastSwitchError(const std::string& stage, base::Duration elapsed);

// Status polling while the probe runs, and how long evidence counts.
inline constexpr base::Duration kFastEvidenceTick = std::chrono::milliseconds(500);
inline constexpr base::Duration kFastEvidenceWindow = std::chrono::seconds(17);
inline constexpr base::Duration kFastEvidenceStatusWait = std::chrono::seconds(1);

}  // namespace tavro::desktop
