// Connection runs: App's side of ConnectionRuns (the epoch, the run lock, the
// user's intent, the network block and the control tasks), and the network
// access rescue.
#include <chrono>

#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/sandbox_preflight.h"

namespace tavro::desktop {

namespace {

constexpr base::Duration kControlTaskDeadline = std::chrono::seconds(15);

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
  });
}

RunLock& App::connectRunLock() { return runs_->Lock(); }

bool App::tryLockConnectRun() { return runs_->TryHold(); }

uint64_t App::currentConnectionEpoch() { return runs_->Epoch(); }

base::Result<ConnectionRun> App::beginConnectionRun(const base::Context& ctx, bool userStarted, uint64_t epoch) {
  return runs_->Begin(ctx, userStarted, epoch);
}

void App::cancelConnectionRuns() {
  runs_->CancelAll();
  cancelDesktopRecovery();
  dropAutoSwitch();
  cancelNetworkResume();
}

bool App::userDisconnected() { return runs_->UserDisconnected(); }

base::Error App::releaseNetworkBlock(const base::Context& ctx) {
  auto r = ipcClient_->ApplyKillSwitch(ctx, ipc::ApplyKillSwitchParams::ReleaseAfterStop());
  if (!r) return r.error();
  runs_->MarkNetworkBlockReleased();
  return {};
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

void App::runControlTask(std::function<void(const base::Context&)> task) {
  runs_->RunControlTask(kControlTaskDeadline, std::move(task));
}

}  // namespace tavro::desktop
