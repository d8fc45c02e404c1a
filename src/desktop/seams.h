// Where App meets concerns that are not built yet: each seam below is the
// least default (a no-op, "none", the direct daemon call) with one comment
// line naming the concern that replaces it. A concern that lands deletes its
// seam here and defines the operation in its own file; the declaration stays
// in its section of app.h.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/app.h"

namespace tavro::desktop {

// ---- Default operations of App (declared in their sections of app.h) ----

// Filled by: connection health (the recovery ladder).
inline uint64_t App::ladderBegin(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, const std::string&) {
  return 0;
}
// Filled by: connection health (the recovery ladder's snapshot).
inline bool App::ladderRunActive() { return false; }
// Filled by: connection health (the recovery ladder).
inline std::string App::ladderLevelForStall(const ActiveConnection& record) {
  auto s = loadDesktopSettings();
  return record.AutoPool.empty() || (s && s->KillSwitchEnabled) ? "S0" : "S2";
}
// Filled by: connection health (the 1-second ladder watchdog).
inline void App::watchLadder(const base::Context&) {}
// Filled by: connection health (the recovery ladder).
inline void App::ladderEndIntent(const std::string&) {}


}  // namespace tavro::desktop
