// Decisions of the session-aware calls.
#pragma once

#include <string>

#include "base/error.h"
#include "desktop/report_rules.h"

namespace tavro::desktop {

// The error forbids keep-connected recovery (and stops the tunnel).
bool prohibitedRecoveryError(const base::Error& err);
// "session_expired", "quota_exceeded" or "other".
DisconnectReason policyDisconnectReason(const base::Error& err);

}  // namespace tavro::desktop
