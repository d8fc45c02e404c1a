// Connection runs: the construction of ConnectionRuns (the epoch, the run
// lock, the user's intent, the network block and the control tasks), the
// cancel of every run with the recoveries that ride on them, and the network
// access rescue.
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/sandbox_preflight.h"

namespace tavro::desktop {

namespace {

const base::Error ErrNetworkRecoveryUnsupported = base::Error::New("network recovery requires Windows");

}  // namespace

void App::constructConnectionRuns() {
  runs_ = std::make_unique<ConnectionRuns>(ConnectionRunsOptions{
      .clock = clock_,
      .dataDir = paths_.dataDir,
      .diagnosticLog = [this](const std::string& line) { writeDiagnosticLog(line); },
      .userRunStarted = [this] { sandboxPreflight().SetOtherVPNTakeoverNotice(false); },
      .hostNetwork = [this] { return hostNetwork_; },
      .networkBlockQuery = [this](const base::Context& ctx) { return networkBlockQuery_ && networkBlockQuery_(ctx); },
      .lockPolled =
          [this] {
            if (runLockPolled_) runLockPolled_();
          },
      .releaseBlock =
          [this](const base::Context& ctx) {
            auto r = ipcClient_->ApplyKillSwitch(ctx, ipc::ApplyKillSwitchParams::ReleaseAfterStop());
            return r ? base::Error() : r.error();
          },
  });
}

void App::cancelConnectionRuns() {
  runs_->CancelAll();
  cancelDesktopRecovery();
  dropAutoSwitch();
  cancelNetworkResume();
}

base::Error App::RecoverNetworkAccess(const base::Context& ctx) {
  auto stopped = StopTunnel(ctx, "user");
  if (stopped) return {};
  return recoverNetworkAccessWithElevation(ctx, stopped.error(), "--recover-network-access");
}

base::Error App::recoverNetworkAccessWithElevation(const base::Context& ctx, const base::Error& earlier,
                                                   const std::string& /*mode: not used on Linux*/) {
  base::Error rescue = networkRescue_ ? networkRescue_(ctx) : ErrNetworkRecoveryUnsupported;
  if (!rescue) {
    runs_->ForgetNetworkBlockAnswer();
    return {};
  }
  return wrapError(joinErrors({earlier, rescue}));
}

}  // namespace tavro::desktop
