// Keep-connected recovery, the automatic-switch episode and the stall
// episode.
#pragma once

#include <mutex>
#include <string>

#include "base/context.h"
#include "base/time.h"

namespace tavro::desktop {

struct DesktopRecovery {
  bool cancelled = false;
  bool switching = false;
  std::string hint;
  base::Time stableAt;
  base::CancelFunc cancel;
};

struct RecoveryState {
  // recoveryMu: after disconnectReplayMu; never held with disconnectQueueMu.
  std::mutex mu;
  base::Time stallSince;
  base::Time blockedPromptSince;
  std::string switchNoticeNode;
  bool autoSwitchPending = false;
  DesktopRecovery desktop;
  bool freeUser = false;
};

}  // namespace tavro::desktop
