// What kind of network failure an error is, by the transport's record of it
// and the device's network state.
#pragma once

#include "base/error.h"

namespace tavro::httptransport {

// The device is offline: network code N1 or N2, a failed name lookup, or the
// network down or unreachable.
bool IsOfflineError(const base::Error& err);
// The context's deadline passed or the network operation timed out.
bool IsTimeoutError(const base::Error& err);

}  // namespace tavro::httptransport
