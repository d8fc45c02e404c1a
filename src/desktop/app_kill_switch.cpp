// The kill-switch hand-off's hooks into the rest of the App.
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/kill_switch.h"

namespace tavro::desktop {

void App::constructKillSwitch() {
  killSwitch_ = std::make_unique<KillSwitch>(KillSwitchOptions{
      .clock = clock_,
      .connectionState = [this](const base::Context& ctx) { return connectionState(ctx); },
      .userDisconnected = [this] { return runs_->UserDisconnected(); },
      .loadSettings = [this] { return loadDesktopSettings(); },
      // On Linux the daemon learns the choice with each start: without a
      // platform applier the hand-off succeeds at once.
      .apply = [this](const base::Context& ctx, bool enabled, KillSwitchMode mode,
                      bool) { return killSwitchApply_ ? killSwitchApply_(ctx, enabled, mode) : base::Error(); },
      .networkBlockReleased = [this] { runs_->MarkNetworkBlockReleased(); },
  });
}

}  // namespace tavro::desktop
