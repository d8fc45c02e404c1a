// Connection runs: the epoch that a user's stop advances so that it wins over
// every connect running or about to start, the user's intent to stay
// disconnected (kept across restarts by a marker file), the network-block
// release and query, and the runner of control tasks that shutdown waits for.
#include <chrono>

#include "base/files.h"
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/sandbox_preflight.h"

namespace tavro::desktop {

namespace {

constexpr const char* kUserDisconnectedFile = "user-disconnected";
constexpr std::string_view kUserDisconnectedContent = "user\n";
constexpr base::Duration kControlTaskDeadline = std::chrono::seconds(15);
constexpr base::Duration kBlockAnswerFresh = std::chrono::seconds(3);

const base::Error ErrNetworkRecoveryUnsupported = base::Error::New("network recovery requires Windows");

}  // namespace

std::string App::userDisconnectedPath() const { return base::JoinPath(paths_.dataDir, kUserDisconnectedFile); }

RunLock& App::connectRunLock() {
  std::call_once(connectRun_->runLockOnce, [this] {
    RunLockOptions o;
    o.clock = clock_;
    o.runState = [this](const std::function<void(uint64_t, bool&)>& fn) {
      std::lock_guard lock(connectRun_->mu);
      fn(connectRun_->connectionEpoch, connectRun_->stoppedRunDraining);
    };
    connectRun_->runLock = std::make_unique<RunLock>(std::move(o));
  });
  return *connectRun_->runLock;
}

bool App::tryLockConnectRun() {
  auto guard = connectRunLock().TryLock();
  if (!guard) return false;
  std::lock_guard lock(connectRun_->heldMu);
  connectRun_->held = std::move(guard);
  return true;
}

void App::unlockConnectRun() {
  std::optional<RunLockGuard> held;
  {
    std::lock_guard lock(connectRun_->heldMu);
    held.swap(connectRun_->held);
  }
  // The guard gives the lock back when it leaves this scope.
}

base::Result<RunLockGuard> App::lockConnectRun(const base::Context& ctx, uint64_t epoch, bool userStarted,
                                               bool superseded) {
  return connectRunLock().Lock(ctx, epoch, userStarted, superseded);
}

uint64_t App::currentConnectionEpoch() {
  std::lock_guard lock(connectRun_->mu);
  return connectRun_->connectionEpoch;
}

base::Result<ConnectionRun> App::beginConnectionRun(const base::Context& ctx, bool userStarted, uint64_t epoch) {
  std::lock_guard lock(connectRun_->mu);
  if (const uint64_t* carried = ctx.Value(connectionEpochKey)) epoch = *carried;
  if (epoch != connectRun_->connectionEpoch) return base::Fail(wrapError(ErrConnectRunCancelled));
  if (!userStarted && userDisconnected()) return base::Fail(wrapError(ErrConnectRunCancelled));
  if (ctx.Done()) return base::Fail(wrapError(ctx.Err()));
  {
    // After the shutdown no connect starts: nobody would be left to own it.
    std::lock_guard control(control_->mu);
    if (control_->closed) return base::Fail(wrapError(ErrConnectRunCancelled));
  }
  if (userStarted) {
    setUserDisconnected(false);
    sandboxPreflight().SetOtherVPNTakeoverNotice(false);
  }
  auto [runCtx, cancel] = base::WithCancel(ctx);
  const uint64_t id = ++connectRun_->nextRunID;
  connectRun_->stoppedRunDraining = false;
  connectRun_->autoCancel = cancel;
  connectRun_->runID = id;
  // A finish clears only its own registration: a run that the recovery
  // ladder started without the connect-run lock cannot end another's.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [this, cancel = cancel, id, finished] {
    if (finished->exchange(true)) return;
    cancel();
    std::lock_guard l(connectRun_->mu);
    if (connectRun_->runID == id) {
      connectRun_->autoCancel = nullptr;
      connectRun_->runID = 0;
    }
  };
  return ConnectionRun{runCtx, std::move(finish)};
}

void App::cancelConnectionRuns() {
  {
    std::lock_guard lock(connectRun_->mu);
    ++connectRun_->connectionEpoch;
    setUserDisconnected(true);
    if (connectRun_->autoCancel) {
      connectRun_->stoppedRunDraining = true;
      connectRun_->autoCancel();
    }
  }
  cancelDesktopRecovery();
  dropAutoSwitch();
  cancelNetworkResume();
}

bool App::userDisconnected() {
  std::lock_guard lock(control_->mu);
  const bool file = base::FileExists(userDisconnectedPath());
  return control_->disconnected || file;
}

void App::setUserDisconnected(bool disconnected) {
  std::lock_guard lock(control_->mu);
  control_->disconnected = disconnected;
  if (disconnected) {
    if (base::MakeDirs(paths_.dataDir, 0700)) return;
    base::WriteOptions w;
    w.mode = 0600;
    if (base::Error e = base::WriteFileAtomic(userDisconnectedPath(), kUserDisconnectedContent, w)) {
      writeDiagnosticLog("disconnect intent persistence failed: " + e.Text());
    }
    return;
  }
  control_->trafficExceeded = false;
  if (base::Error e = base::RemoveFile(userDisconnectedPath()); e && !base::Is(e, base::ErrNotExist)) {
    writeDiagnosticLog("connect intent persistence failed: " + e.Text());
  }
}

base::Error App::releaseNetworkBlock(const base::Context& ctx) {
  auto r = ipcClient_->ApplyKillSwitch(ctx, ipc::ApplyKillSwitchParams::ReleaseAfterStop());
  if (!r) return r.error();
  markNetworkBlockReleased();
  return {};
}

void App::markNetworkBlockReleased() {
  std::lock_guard lock(control_->mu);
  control_->firewallBlocked = false;
  control_->firewallChecked = base::Time();
  ++control_->firewallRevision;
}

bool App::networkBlocking(const base::Context& ctx) {
  uint64_t revision = 0;
  {
    std::lock_guard lock(control_->mu);
    const base::Time now = base::Time::FromSys(clock_->Now());
    const bool fresh = !control_->firewallChecked.IsZero() && now.Sub(control_->firewallChecked) < kBlockAnswerFresh &&
                       now.Sub(control_->firewallChecked) >= base::Duration::zero();
    if (!hostNetwork_ || control_->firewallQuerying || fresh) return control_->firewallBlocked;
    control_->firewallQuerying = true;
    revision = control_->firewallRevision;
  }
  // The Linux query: nothing is ever blocked by this client.
  bool blocked = networkBlockQuery_ ? networkBlockQuery_(ctx) : false;
  bool answer = false;
  {
    std::lock_guard lock(control_->mu);
    control_->firewallQuerying = false;
    if (control_->firewallRevision == revision) {
      control_->firewallChecked = base::Time::FromSys(clock_->Now());
      control_->firewallBlocked = blocked;
    }
    answer = control_->firewallBlocked;
  }
  return answer;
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
    std::lock_guard lock(control_->mu);
    control_->firewallChecked = base::Time();
    ++control_->firewallRevision;
    return {};
  }
  return wrapError(joinErrors({earlier, rescue}));
}

void App::runControlTask(std::function<void(const base::Context&)> task) {
  runControlTaskFor(kControlTaskDeadline, std::move(task));
}

void App::runControlTaskFor(base::Duration deadline, std::function<void(const base::Context&)> task) {
  if (!task) return;
  std::lock_guard lock(control_->mu);
  if (control_->closed || !control_->tasks) return;
  // Counted under controlMu, so the shutdown's wait (which follows the
  // closing under the same lock) never misses an accepted task.
  control_->tasks->Go([clock = clock_, deadline, task = std::move(task)](const base::Context& parent) {
    auto [ctx, cancel] = base::WithTimeout(parent, deadline, *clock);
    base::ScopedCancel done(cancel);
    task(ctx);
  });
}

bool App::publishRecoveryConnection(const base::Context& ctx, uint64_t epoch, const ActiveConnection& record) {
  std::lock_guard lock(connectRun_->mu);
  if (ctx.Done() || epoch != connectRun_->connectionEpoch || userDisconnected()) return false;
  setActiveConnection(record);
  return true;
}

}  // namespace tavro::desktop
