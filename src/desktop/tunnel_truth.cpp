// What the client knows of the daemon tunnel: whether a status belongs to the
// client's own attempt, and whether a connect is under way.
#include "desktop/app.h"

namespace tavro::desktop {

bool App::serviceStatusMatchesAttempt(const ipc::StatusResult& status) {
  if (status.attempt_id.empty()) return false;
  std::lock_guard lock(tunnelAttempt_.mu);
  return tunnelAttempt_.attemptID.empty() || status.attempt_id == tunnelAttempt_.attemptID;
}

bool App::connectInProgress() {
  if (tunnelTransition_.busy()) return true;
  std::lock_guard lock(progress_.mu);
  const std::string& phase = progress_.progress.Phase;
  return !phase.empty() && phase != "idle" && phase != "failed";
}

}  // namespace tavro::desktop
