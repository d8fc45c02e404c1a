// Least defaults of operations that cross concerns, until their concern
// lands. Each concern moves its operations from here into its own file.
#include <chrono>

#include "desktop/app.h"

namespace tavro::desktop {

// ---- Diagnostics ----

// ---- Connect request and connection mode ----


// Replaced by: diagnostics session (cancels a running upload, drops the request).
void App::clearDiagnosticsSession() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(diagnostics_.mu);
    cancel = std::move(diagnostics_.cancel);
    diagnostics_.cancel = nullptr;
    diagnostics_.verboseUntil = base::Time();
  }
  if (cancel) cancel();
}

}  // namespace tavro::desktop
