// Least defaults of operations that cross concerns, until their concern
// lands. Each concern moves its operations from here into its own file.
#include <chrono>

#include "desktop/app.h"

namespace tavro::desktop {

// ---- Diagnostics ----

// ---- Connect request and connection mode ----


}  // namespace tavro::desktop
