/*
 * Decides which connect may run and ends it when the user disconnects. Begin checks a run's epoch
 * and registers its cancel function; CancelAll moves the epoch on and calls that function, and
 * PublishIfCurrent checks the epoch again before a result goes out. Runs and the epoch live under
 * mu_, while the disconnect intent, the block answer and the control tasks live under controlMu_.
 * Where both are needed mu_ is taken first, so a hook that runs under controlMu_ must not call a
 * method that locks mu_.
 */
#include "desktop/connect/connection_runs.h"

#include <atomic>
#include <chrono>

#include "base/files.h"
#include "desktop/app_error.h"

namespace tavro::desktop {

namespace {

constexpr const char* kUserDisconnectedFile = "user-disconnected";
constexpr std::string_view kUserDisconnectedContent = "user\n";
// Compared with less-than and counted from the end of a query: an answer stored at 10.0 s is
// reused at 12.9 s and asked for again at 13.0 s.
constexpr base::Duration kBlockAnswerFresh = std::chrono::seconds(3);

}  // namespace

ConnectionRuns::ConnectionRuns(ConnectionRunsOptions opts) : opts_(std::move(opts)) {
  RunLockOptions o;
  o.clock = opts_.clock;
  o.runState = [this](const std::function<void(uint64_t, bool&)>& fn) {
    if (opts_.lockPolled) opts_.lockPolled();
    std::lock_guard lock(mu_);
    // Both values are seen in one hold of mu_, and the draining flag goes by reference, so the
    // lock can change it in the same step.
    fn(epoch_, stoppedRunDraining_);
  };
  runLock_ = std::make_unique<RunLock>(std::move(o));
}

ConnectionRuns::~ConnectionRuns() {
  ShutdownControlTasks();
  // The log-out's hold goes back before the lock itself goes.
  std::lock_guard lock(heldMu_);
  held_.reset();
}

base::Result<RunLockGuard> ConnectionRuns::LockForConnect(const base::Context& ctx, uint64_t epoch, bool userStarted,
                                                          bool superseded) {
  return runLock_->Lock(ctx, epoch, userStarted, superseded);
}

bool ConnectionRuns::TryHold() {
  auto guard = runLock_->TryLock();
  if (!guard) return false;
  Hold(std::move(*guard));
  return true;
}

void ConnectionRuns::Hold(RunLockGuard guard) {
  std::lock_guard lock(heldMu_);
  held_ = std::move(guard);
}

void ConnectionRuns::ReleaseHeld() {
  std::optional<RunLockGuard> held;
  {
    std::lock_guard lock(heldMu_);
    // Swapped out so that the guard is destroyed after heldMu_ is let go; the run lock is then
    // released with heldMu_ free.
    held.swap(held_);
  }
  // The guard gives the lock back when it leaves this scope.
}

uint64_t ConnectionRuns::Epoch() {
  std::lock_guard lock(mu_);
  return epoch_;
}

base::Result<ConnectionRun> ConnectionRuns::Begin(const base::Context& ctx, bool userStarted, uint64_t epoch) {
  // Held to the end, so a stop falls either before this run, which then fails the epoch check, or
  // after its registration, where CancelAll finds the cancel function. A connect that read epoch 4
  // is refused once a stop has made it 5.
  std::lock_guard lock(mu_);
  if (const uint64_t* carried = ctx.Value(connectionEpochKey)) epoch = *carried;
  if (epoch != epoch_) return base::Fail(wrapError(ErrConnectRunCancelled));
  if (!userStarted && UserDisconnected()) return base::Fail(wrapError(ErrConnectRunCancelled));
  if (ctx.Done()) return base::Fail(wrapError(ctx.Err()));
  {
    // After the shutdown no connect starts: nobody would be left to own it.
    std::lock_guard control(controlMu_);
    if (closed_) return base::Fail(wrapError(ErrConnectRunCancelled));
  }
  if (userStarted) {
    // Comes after the last refusal, so a refused connect leaves the user's disconnect intent in
    // place. The block above has ended by now because SetUserDisconnected locks controlMu_ itself.
    SetUserDisconnected(false);
    if (opts_.userRunStarted) opts_.userRunStarted();
  }
  auto [runCtx, cancel] = base::WithCancel(ctx);
  const uint64_t id = ++nextRunID_;
  stoppedRunDraining_ = false;
  runCancel_ = cancel;
  runID_ = id;
  // A finish clears only its own registration: a run that the recovery
  // ladder started without the connect-run lock cannot end another's.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto finish = [this, cancel = cancel, id, finished] {
    // Repeated calls do nothing. The first one takes mu_, so finish must not be called from inside
    // PublishIfCurrent or WithManualChoice.
    if (finished->exchange(true)) return;
    cancel();
    std::lock_guard l(mu_);
    // If run 8 has replaced run 7, the late finish of 7 sees runID_ 8 and leaves that registration
    // alone.
    if (runID_ == id) {
      runCancel_ = nullptr;
      runID_ = 0;
    }
  };
  return ConnectionRun{runCtx, std::move(finish)};
}

void ConnectionRuns::CancelAll() {
  std::lock_guard lock(mu_);
  ++epoch_;
  SetUserDisconnected(true);
  // runCancel_ stays set until the run's own finish clears it, so RunRegistered keeps answering
  // true while the stopped run winds down.
  if (runCancel_) {
    stoppedRunDraining_ = true;
    runCancel_();
  }
}

void ConnectionRuns::MarkStoppedRunDraining() {
  std::lock_guard lock(mu_);
  stoppedRunDraining_ = true;
}

bool ConnectionRuns::StoppedRunDraining() {
  std::lock_guard lock(mu_);
  return stoppedRunDraining_;
}

bool ConnectionRuns::RunRegistered() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(runCancel_);
}

bool ConnectionRuns::PublishIfCurrent(const base::Context& ctx, uint64_t epoch, const std::function<void()>& publish) {
  std::lock_guard lock(mu_);
  // Checked and published in one hold of mu_, so no stop can fall in between; publish must
  // therefore not call a method that locks mu_. An empty publish still answers true.
  if (ctx.Done() || epoch != epoch_ || UserDisconnected()) return false;
  if (publish) publish();
  return true;
}

void ConnectionRuns::WithManualChoice(const std::function<void(ManualChoice&)>& fn) {
  std::lock_guard lock(mu_);
  fn(choice_);
}

std::string ConnectionRuns::UserDisconnectedPath() const { return base::JoinPath(opts_.dataDir, kUserDisconnectedFile); }

bool ConnectionRuns::UserDisconnected() {
  std::lock_guard lock(controlMu_);
  const bool file = base::FileExists(UserDisconnectedPath());
  return disconnected_ || file;
}

void ConnectionRuns::SetUserDisconnected(bool disconnected) {
  std::lock_guard lock(controlMu_);
  // Set before the file work, so within this process the stop holds even when the marker cannot be
  // written.
  disconnected_ = disconnected;
  auto log = [this](const std::string& line) {
    if (opts_.diagnosticLog) opts_.diagnosticLog(line);
  };
  if (disconnected) {
    if (base::MakeDirs(opts_.dataDir, 0700)) return;
    base::WriteOptions w;
    w.mode = 0600;
    if (base::Error e = base::WriteFileAtomic(UserDisconnectedPath(), kUserDisconnectedContent, w)) {
      log("disconnect intent persistence failed: " + e.Text());
    }
    return;
  }
  trafficExceeded_ = false;
  if (base::Error e = base::RemoveFile(UserDisconnectedPath()); e && !base::Is(e, base::ErrNotExist)) {
    log("connect intent persistence failed: " + e.Text());
  }
}

bool ConnectionRuns::TrafficExceeded() {
  std::lock_guard lock(controlMu_);
  return trafficExceeded_;
}

void ConnectionRuns::SetTrafficExceeded(bool exceeded) {
  std::lock_guard lock(controlMu_);
  trafficExceeded_ = exceeded;
}

bool ConnectionRuns::NetworkBlocking(const base::Context& ctx) {
  uint64_t revision = 0;
  {
    std::lock_guard lock(controlMu_);
    const base::Time now = base::Time::FromSys(opts_.clock->Now());
    // A negative age, after the clock was set back, counts as stale; otherwise the old answer
    // would be reused until the clock caught up.
    const bool fresh = !blockChecked_.IsZero() && now.Sub(blockChecked_) < kBlockAnswerFresh &&
                       now.Sub(blockChecked_) >= base::Duration::zero();
    const bool hostNetwork = opts_.hostNetwork && opts_.hostNetwork();
    // While another caller's query runs, this one gets the last known answer instead of waiting.
    if (!hostNetwork || blockQuerying_ || fresh) return blocked_;
    blockQuerying_ = true;
    revision = blockRevision_;
  }
  const bool blocked = opts_.networkBlockQuery ? opts_.networkBlockQuery(ctx) : false;
  std::lock_guard lock(controlMu_);
  blockQuerying_ = false;
  // A release or a ForgetNetworkBlockAnswer during the query raised the revision, so the result
  // describes an older state and is dropped. If the query began at revision 3 and a release made
  // it 4, blocked_ stays false as the release left it.
  if (blockRevision_ == revision) {
    blockChecked_ = base::Time::FromSys(opts_.clock->Now());
    blocked_ = blocked;
  }
  return blocked_;
}

base::Error ConnectionRuns::ReleaseNetworkBlock(const base::Context& ctx) {
  if (!opts_.releaseBlock) return base::Error::New("network block release unavailable");
  if (base::Error e = opts_.releaseBlock(ctx)) return e;
  MarkNetworkBlockReleased();
  return {};
}

void ConnectionRuns::RunControlTask(std::function<void(const base::Context&)> task) {
  RunControlTask(kControlTaskDeadline, std::move(task));
}

void ConnectionRuns::MarkNetworkBlockReleased() {
  std::lock_guard lock(controlMu_);
  blocked_ = false;
  blockChecked_ = base::Time();
  ++blockRevision_;
}

void ConnectionRuns::ForgetNetworkBlockAnswer() {
  std::lock_guard lock(controlMu_);
  // A zero time is never fresh. blocked_ is kept, as the answer for callers that arrive while the
  // new query runs.
  blockChecked_ = base::Time();
  ++blockRevision_;
}

void ConnectionRuns::OpenControlTasks() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::lock_guard lock(controlMu_);
  controlCancel_ = cancel;
  tasks_ = std::make_unique<base::TaskGroup>(ctx);
}

void ConnectionRuns::RunControlTask(base::Duration deadline, std::function<void(const base::Context&)> task) {
  if (!task) return;
  std::lock_guard lock(controlMu_);
  if (closed_ || !tasks_) return;
  // Counted under controlMu, so the shutdown's wait (which follows the
  // closing under the same lock) never misses an accepted task.
  tasks_->Go([clock = opts_.clock, deadline, task = std::move(task)](const base::Context& parent) {
    auto [ctx, cancel] = base::WithTimeout(parent, deadline, *clock);
    base::ScopedCancel done(cancel);
    task(ctx);
  });
}

void ConnectionRuns::CloseControlTasks() {
  std::lock_guard lock(controlMu_);
  closed_ = true;
  if (controlCancel_) controlCancel_();
}

void ConnectionRuns::WaitControlTasks() {
  base::TaskGroup* tasks = nullptr;
  {
    std::lock_guard lock(controlMu_);
    tasks = tasks_.get();
  }
  // Waits on the copied pointer without controlMu_: a task that calls NetworkBlocking or
  // RunControlTask needs that lock to finish.
  if (tasks) tasks->Wait();
}

void ConnectionRuns::ShutdownControlTasks() {
  CloseControlTasks();
  base::TaskGroup* tasks = nullptr;
  {
    std::lock_guard lock(controlMu_);
    tasks = tasks_.get();
  }
  if (tasks) tasks->Shutdown();
}

}  // namespace tavro::desktop
