/*
 * Turns snapshots of the device network into the page's status and into the pause and resume of
 * the VPN connection. The page's poll, the network watcher and a finished pause go through
 * Evaluate, which swaps in the new snapshot, lets nextStep decide under mu_ and has startStep
 * launch the work on the task group. A pause stops the tunnel and evaluates again; a resume
 * reconnects the recorded pool or node and, on failure, sets the earliest time of the next
 * attempt. A recovery mark taken by a caller other than the page is put back for the page's next
 * poll.
 */
#include "desktop/health/network_watch.h"

#include "apirecords/records_reports.h"
#include "base/strings.h"
#include "desktop/app_error.h"

namespace tavro::desktop {

namespace {

// Plain HTTP lets a captive portal redirect the request to its login page; an HTTPS address would
// end in a certificate error instead.
constexpr const char* kCaptivePortalLoginURL = "http://www.msftconnecttest.com/connecttest.txt";

const char* boolText(bool b) { return b ? "true" : "false"; }

// Not available, or without internet while no VPN context excuses it.
bool unusable(const networkstatus::State& s, bool vpnContext) {
  // An unknown state is never unusable. Available without Internet is unusable with vpnContext
  // false and usable with it true; a known state that is not Available is unusable either way.
  return s.Known && (!s.Available || (!s.Internet && !vpnContext));
}

}  // namespace

std::string NetworkStateText(const networkstatus::State& s) {
  return std::string("{Known:") + boolText(s.Known) + " Available:" + boolText(s.Available) +
         " Internet:" + boolText(s.Internet) + " Interface:" + s.Interface + " Type:" + s.Type + "}";
}

// An empty delay list becomes a single 30 s delay, because resumeTask computes size() - 1, which
// would wrap around for an empty list.
NetworkWatch::NetworkWatch(NetworkWatchOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &base::SystemClock();
  if (opts_.resumeDelays.empty()) opts_.resumeDelays = {std::chrono::seconds(30)};
}

// The running resume is cancelled first, so that Shutdown does not wait for it up to resumeLimit.
// The function is copied under mu_ and called without it, since the ending task takes mu_ too.
NetworkWatch::~NetworkWatch() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  tasks_.Shutdown();
}

void NetworkWatch::log(const std::string& line) const {
  if (opts_.diagnosticLog) opts_.diagnosticLog(line);
}

networkstatus::State NetworkWatch::current() const {
  return opts_.source ? opts_.source->Snapshot() : networkstatus::State{};
}

std::string NetworkWatch::NetworkType() const {
  if (!opts_.source) return "unknown";
  const networkstatus::State s = current();
  return s.Known ? apirecords::NormalizeNetworkType(s.Type) : "unknown";
}

void NetworkWatch::LogFailure(const base::Error& err) {
  if (auto f = networkstatus::AsFailure(err)) {
    std::string line = "network class=" + f->Text() + " entry=" + f->Entry +
                       " elapsed=" + base::DurationString(f->Elapsed) + " state=" + NetworkStateText(f->State) +
                       " cause=" + (f->Cause ? f->Cause.Text() : std::string("<nil>"));
    if (!f->Evidence.empty()) line += " evidence=" + f->Evidence;
    log(line);
    return;
  }
  // Without a typed failure the code comes from mapError, and the state and entry in the line are
  // those of now, not of the moment of the failure. An error without a network code writes
  // nothing.
  const AppError e = mapError(err);
  if (e.NetworkCode.empty()) return;
  log("network class=" + e.NetworkCode + " state=" + NetworkStateText(current()) +
      " entry=" + (opts_.activeBaseURL ? opts_.activeBaseURL() : std::string()) + " cause=" + err.Text());
}

base::Error NetworkWatch::OpenCaptivePortalLogin() {
  const std::string url = kCaptivePortalLoginURL;
  base::Error err = opts_.openURL ? opts_.openURL(url) : base::Error::New("no URL opener");
  logging::Record r;
  r.Cat = "ui";
  r.Event = "open_captive_portal_login";
  if (!err) {
    log("network action=open_captive_portal_login result=opened url=" + url);
    r.Level = "info";
    r.Fields = json::Value{{"result", "opened"}, {"url", url}};
    if (opts_.journal) opts_.journal(r);
    return {};
  }
  log("network action=open_captive_portal_login result=failed url=" + url + " cause=" + err.Text());
  r.Level = "warn";
  r.Fields = json::Value{{"result", "failed"}, {"url", url}, {"error", err.Text()}};
  if (opts_.journal) opts_.journal(r);
  return wrapError(err);
}

bool NetworkWatch::DeviceNetworkUnavailable() {
  if (!opts_.source) return false;
  const networkstatus::State cur = current();
  // Evaluated before mu_ is taken: PausedNodeRecorded locks it itself, and std::mutex cannot be
  // locked twice by one thread.
  const bool vpn = (opts_.activeConnection && opts_.activeConnection()) ||
                   (opts_.systemTunnelPresent && opts_.systemTunnelPresent()) || PausedNodeRecorded();
  networkstatus::State prev;
  {
    std::lock_guard lock(mu_);
    prev = previous_;
  }
  if (!cur.Known) return false;
  // With a VPN, a move to another interface counts as unavailable although the new network works.
  // For example, previous "wlan0" and current "eth0" give true with a VPN and false without.
  // previous_ is just read here, so the next evaluation still sees the change.
  if (cur.Available && (cur.Internet || vpn)) return vpn && prev.Known && prev.Interface != cur.Interface;
  return true;
}

bool NetworkWatch::PausedNodeRecorded() {
  std::lock_guard lock(mu_);
  return !pausedNode_.empty();
}

NetworkConnection NetworkWatch::PausedConnection() {
  std::lock_guard lock(mu_);
  return {pausedNode_, pausedPool_};
}

void NetworkWatch::Park(const NetworkConnection& c) {
  std::lock_guard lock(mu_);
  // The first record wins, so parking cannot replace a node that a pause has recorded. A fresh
  // record starts with no failures and no waiting time.
  if (!pausedNode_.empty() || c.nodeID.empty()) return;
  pausedNode_ = c.nodeID;
  pausedPool_ = c.pool;
  resumeFailures_ = 0;
  nextResumeAt_.reset();
}

// Clearing pausedNode_ also tells a resume that is still ending that its record is gone, so it
// schedules no retry. retrying_ stays set until that task ends, which keeps a second resume from
// overlapping it.
void NetworkWatch::CancelResume() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    pausedNode_.clear();
    pausedPool_.clear();
    resumeFailures_ = 0;
    nextResumeAt_.reset();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
}

// Compares the normalized types, so two raw names of the same type send no event. The first known
// snapshot has no known predecessor and sends none either.
void NetworkWatch::trackTypeChange(const networkstatus::State& prev, const networkstatus::State& cur,
                                   bool connected) {
  if (!prev.Known || !cur.Known || !opts_.track) return;
  const std::string from = apirecords::NormalizeNetworkType(prev.Type);
  const std::string to = apirecords::NormalizeNetworkType(cur.Type);
  if (from == to) return;
  opts_.track("network_changed", json::Value{{"from", from}, {"to", to}, {"connected", connected}});
}

NetworkStatusOutput NetworkWatch::Evaluate(const base::Context& ctx) {
  NetworkStatusOutput out;
  if (!opts_.source) {
    out.Available = true;
    return out;
  }
  const networkstatus::State cur = current();
  const std::optional<NetworkConnection> active =
      opts_.activeConnection ? opts_.activeConnection() : std::optional<NetworkConnection>{};
  // The daemon owns the reaction to the network.
  if (active && opts_.keepConnectedEnabled && opts_.keepConnectedEnabled()) return followDaemon(ctx, cur);

  networkstatus::State prev;
  {
    std::lock_guard lock(mu_);
    // The swap under mu_ hands a change to one evaluation: a later caller with the same snapshot
    // finds prev equal to cur and does not react again.
    prev = std::exchange(previous_, cur);
  }
  trackTypeChange(prev, cur, active.has_value());
  const WatchStep step = nextStep(prev, cur, active);
  startStep(step);

  out.Recovered = step.recovered;
  // A pause outranks the plain offline codes. Available may still be true here, for instance when
  // the interface changed but the new network is usable.
  if (step.pause || step.paused) {
    out.Code = networkstatus::Code::kNetworkLostVPN;
    out.Available = !step.unavailable;
  } else if (step.unavailable) {
    out.Code = cur.Available ? networkstatus::Code::kNoInternet : networkstatus::Code::kNoNetwork;
    out.AuthRequired = cur.Available;
    out.Available = false;
  } else {
    out.Available = true;
  }
  return out;
}

NetworkStatusOutput NetworkWatch::followDaemon(const base::Context& ctx, const networkstatus::State& cur) {
  NetworkStatusOutput out;
  networkstatus::State prev;
  {
    std::lock_guard lock(mu_);
    prev = std::exchange(previous_, cur);
  }
  trackTypeChange(prev, cur, true);
  const bool interfaceChanged = prev.Interface != cur.Interface;
  // A move between interfaces counts as a return even if no snapshot showed an outage. The first
  // snapshot sends nothing, as prev is not known yet.
  if (prev.Known && cur.Available && (!prev.Available || interfaceChanged) && opts_.notifyNetworkBack) {
    opts_.notifyNetworkBack(ctx);
  }
  out.Available = cur.Available;
  out.Recovered = prev.Known && !prev.Available && cur.Available;
  return out;
}

// Decides and sets pausing_ and retrying_ under one lock, so that two evaluations at once cannot
// both start a pause or both start a resume.
NetworkWatch::WatchStep NetworkWatch::nextStep(const networkstatus::State& prev, const networkstatus::State& cur,
                                               const std::optional<NetworkConnection>& active) {
  WatchStep step;
  std::lock_guard lock(mu_);
  const bool interfaceChanged = prev.Known && cur.Known && prev.Interface != cur.Interface;
  const bool vpnContext = active.has_value() || !pausedNode_.empty();
  step.unavailable = unusable(cur, vpnContext);
  // Both snapshots are judged by the present VPN context. From no network to Available without
  // Internet is a recovery with a VPN context and none without it.
  const bool recoveredNow = unusable(prev, vpnContext) && cur.Available && (cur.Internet || vpnContext);
  // pausing_ blocks a second pause while the stop runs, as the connection may still be reported
  // active during that time.
  if (active && (step.unavailable || interfaceChanged) && !pausing_) {
    step.pause = true;
    pausing_ = true;
    pausedNode_ = active->nodeID;
    pausedPool_ = active->pool;
    resumeFailures_ = 0;
    nextResumeAt_.reset();
  }
  const bool due = !nextResumeAt_ || opts_.clock->Steady() >= *nextResumeAt_;
  // A resume waits until the pause has finished, so that a connect does not run against the stop
  // of the old tunnel, and until the delay after the last failure is over.
  if (!step.unavailable && !pausedNode_.empty() && !retrying_ && !pausing_ && !step.pause && due) {
    step.resume = true;
    retrying_ = true;
    // Derived from the task group's context, so the attempt ends with the group or after
    // resumeLimit, whichever comes first.
    auto resume = base::WithTimeout(tasks_.context(), opts_.resumeLimit, *opts_.clock);
    step.resumeCtx = std::move(resume.ctx);
    step.resumeCancel = std::move(resume.cancel);
    cancel_ = step.resumeCancel;
    step.resumeWith = {pausedNode_, pausedPool_};
  }
  // recovered_ may also hold a mark put back by another caller; the exchange reports either kind
  // once and clears it.
  if (recoveredNow) recovered_ = true;
  step.recovered = std::exchange(recovered_, false);
  step.paused = !pausedNode_.empty();
  return step;
}

void NetworkWatch::startStep(const WatchStep& step) {
  if (step.pause) {
    log("network class=V2; VPN paused after device network change");
    tasks_.Go([this](const base::Context& group) { pauseTask(group); });
  }
  if (step.resume) {
    if (!tasks_.Go([this, resumeCtx = step.resumeCtx, resumeCancel = step.resumeCancel,
                    resumeWith = step.resumeWith](const base::Context&) {
          resumeTask(resumeCtx, resumeCancel, resumeWith);
        })) {
      // The group did not take the task, so resumeTask will not clear retrying_; left set, it
      // would block later resumes.
      std::lock_guard lock(mu_);
      retrying_ = false;
    }
  }
}

// Evaluate takes mu_ itself and so must run before the lock. The clock mark is consumed here and
// not in Evaluate, so the watchers cannot use it up.
NetworkStatusOutput NetworkWatch::GetNetworkStatus(const base::Context& ctx) {
  NetworkStatusOutput out = Evaluate(ctx);
  std::lock_guard lock(mu_);
  out.ClockChanged = std::exchange(clockChanged_, false);
  return out;
}

void NetworkWatch::pauseTask(const base::Context& group) {
  // Detached from the group's cancellation, so a shutdown does not cut the tunnel stop off halfway
  // but waits for it.
  if (opts_.pauseStop) opts_.pauseStop(base::WithoutCancel(group));
  {
    // Cleared before the evaluation below, because nextStep starts no resume while pausing_ is
    // set.
    std::lock_guard lock(mu_);
    pausing_ = false;
  }
  // The evaluation starts the resume as soon as the network is usable. The
  // page's one-shot marks stay for the page's next poll.
  if (!group.Done() && Evaluate(group).Recovered) {
    std::lock_guard lock(mu_);
    recovered_ = true;
  }
}

void NetworkWatch::resumeTask(const base::Context& ctx, base::CancelFunc cancel, NetworkConnection c) {
  base::ScopedCancel done(cancel);
  auto clearRetrying = [&] {
    std::lock_guard lock(mu_);
    retrying_ = false;
  };
  // The user may have disconnected after the step was decided. Leaving here counts no failure and
  // sets no delay.
  if ((opts_.userDisconnected && opts_.userDisconnected()) || ctx.Done()) {
    clearRetrying();
    return;
  }
  // This error stays in place when no connect callback is set, so the attempt counts as failed
  // rather than as a success.
  base::Error err = base::Error::New("network resume: no connect");
  bool over = false;
  if (!c.pool.empty() && opts_.autoSwitchPending && opts_.autoSwitchPending(c.pool)) {
    err = opts_.runAutoSwitch ? opts_.runAutoSwitch(ctx, c.pool) : base::Error::New("network resume: no switch");
    over = opts_.finishAutoSwitch && opts_.finishAutoSwitch(ctx, err);
  } else if (!c.pool.empty()) {
    if (opts_.connectPool) err = opts_.connectPool(ctx, c.pool);
    over = !err;
  } else {
    if (opts_.connectNode) err = opts_.connectNode(ctx, c.nodeID);
    over = !err;
  }
  const bool refused = err && opts_.resumeRefused && opts_.resumeRefused(err);
  std::lock_guard lock(mu_);
  retrying_ = false;
  // The record was cleared or replaced during the connect, so this result must not delete or delay
  // the new one.
  if (pausedNode_ != c.nodeID) return;
  if (over || refused) {
    pausedNode_.clear();
    pausedPool_.clear();
    resumeFailures_ = 0;
    nextResumeAt_.reset();
    return;
  }
  // With delays of 30, 60, 120 and 300 s the first failure takes index 0 and waits 30 s; the fifth
  // has resumeFailures_ 4, is capped at index 3 and waits 300 s. No timer is set: the next
  // evaluation after that time starts the attempt.
  const size_t i = std::min(resumeFailures_, opts_.resumeDelays.size() - 1);
  nextResumeAt_ = opts_.clock->Steady() + opts_.resumeDelays[i];
  ++resumeFailures_;
}

void NetworkWatch::WatchNetwork(const base::Context& ctx) {
  if (!opts_.source) return;
  auto sub = opts_.source->Subscribe(ctx);
  if (!sub) return;
  while (auto state = sub->Take(ctx)) {
    // Done before the evaluation, which may start a reconnect, so that the reconnect does not
    // begin with a probe from the previous network state.
    if (opts_.invalidateNetworkProbe) opts_.invalidateNetworkProbe();
    // The evaluation without the clock mark, which is the page's.
    if (Evaluate(ctx).Recovered) {
      std::lock_guard lock(mu_);
      recovered_ = true;
    }
  }
}

void NetworkWatch::WatchClock(const base::Context& ctx) {
  base::SysTime wall = opts_.clock->Now();
  base::SteadyTime mono = opts_.clock->Steady();
  const base::Duration wait = opts_.clock->HearsWallClockSteps() ? kClockRebase : kClockTick;
  while (!opts_.clock->WaitWallClockStep(ctx, wait)) {
    const base::SysTime nowWall = opts_.clock->Now();
    const base::SteadyTime nowMono = opts_.clock->Steady();
    // The steady clock does not follow wall clock changes, so the difference is the jump. If the
    // wall clock gains 1 h 0.5 s while the steady one gains 0.5 s, drift is 1 h and is noted;
    // exactly kClockJump is not.
    const base::Duration drift = (nowWall - wall) - (nowMono - mono);
    if (drift > kClockJump || drift < -kClockJump) NoteClockChanged();
    // Both bases move on every round, so small drifts do not add up to a false jump.
    wall = nowWall;
    mono = nowMono;
  }
}

// The callback runs before mu_ is taken; the mark then waits for the page's next poll, and several
// jumps before it are reported as one.
void NetworkWatch::NoteClockChanged() {
  if (opts_.notifyClockChanged) opts_.notifyClockChanged();
  {
    std::lock_guard lock(mu_);
    clockChanged_ = true;
  }
  log("network system clock changed; retrying clock check");
}

void NetworkWatch::Wait() { tasks_.Wait(); }

}  // namespace tavro::desktop
