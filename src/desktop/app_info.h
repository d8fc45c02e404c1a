// App info and connection state helpers shared by other concerns.
#pragma once

#include <string>

#include "base/time.h"

namespace tavro::desktop {

// UTC RFC 3339 with whole seconds ("2025-01-31T08:05:09Z"); empty for the
// zero time.
std::string formatTime(const base::Time& t);

}  // namespace tavro::desktop
