// Decisions of the session-aware calls.
#pragma once

#include <string>

#include "base/error.h"

namespace tavro::desktop {

// The error forbids keep-connected recovery (and stops the tunnel).
bool prohibitedRecoveryError(const base::Error& err);
// "session_expired", "quota_exceeded" or "other".
std::string policyDisconnectReason(const base::Error& err);

}  // namespace tavro::desktop
