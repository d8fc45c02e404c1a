/*
 * Decides whether a program started at login should connect on its own, and carries that decision
 * to the later connect call. InitializeLaunch notes the start, PrepareLaunchConnect runs the
 * checks and stores a plan, and ConnectOnLaunch takes the plan out and passes it to the connect
 * hook. The plan holds the epoch read when preparation began, so a disconnect in between can still
 * cancel it. The rest of the program is reached through hooks, which are called without mu_ held;
 * the lock covers only short reads and writes of the flags, the start time and the plan.
 */
#include "desktop/launch_context.h"

#include "desktop/app_error.h"
#include "base/strings.h"

namespace tavro::desktop {

using base::Context;
using base::Error;

namespace {

struct ReasonName {
  LaunchSkipReason reason;
  std::string_view text;
};
// A reason without a row gets an empty text, which would leave the log line without its cause, so
// a new enum value needs a row here.
constexpr ReasonName kReasons[] = {
    {LaunchSkipReason::kUserDisconnected, "user_disconnected"},
    {LaunchSkipReason::kNoLastSelection, "no_last_selection"},
    {LaunchSkipReason::kConfigTimeout, "config_timeout"},
    {LaunchSkipReason::kForcedUpdate, "forced_update"},
    {LaunchSkipReason::kMaintenance, "maintenance"},
    {LaunchSkipReason::kNotLoggedIn, "not_logged_in"},
    {LaunchSkipReason::kServiceUnavailable, "service_unavailable"},
    {LaunchSkipReason::kAlreadyConnected, "already_connected"},
    {LaunchSkipReason::kAlreadyConnecting, "already_connecting"},
    {LaunchSkipReason::kOtherVPN, "other_vpn"},
    {LaunchSkipReason::kTrafficExhausted, "traffic_exhausted"},
    {LaunchSkipReason::kStartupFailed, "startup_failed"},
};

Error launchCancelled() {
  AppError e;
  e.Kind = "cancelled";
  e.Message = "launch connection cancelled";
  return e.AsError();
}

}  // namespace

std::string_view LaunchSkipReasonText(LaunchSkipReason r) {
  for (const auto& n : kReasons) {
    if (n.reason == r) return n.text;
  }
  return "";
}

LaunchState::LaunchState(LaunchHooks hooks, base::Clock* clock) : hooks_(std::move(hooks)), clock_(clock) {}

void LaunchState::InitializeLaunch(bool autostart) {
  {
    std::lock_guard lock(mu_);
    autostart_ = autostart;
    // Steady time, so a change of the wall clock does not stretch or cut the wait that waitConfig
    // measures from here.
    startedAt_ = clock_->Steady();
  }
  if (!hooks_.loadSettings) return;
  auto settings = hooks_.loadSettings();
  if (!settings || !hooks_.refreshLaunchAtLogin) return;
  // A failed refresh is only logged; the launch goes on.
  if (Error e = hooks_.refreshLaunchAtLogin(settings->launchAtLogin)) {
    if (hooks_.log) hooks_.log("launch at login refresh failed: " + e.Text());
  }
}

bool LaunchState::MarkWindowShown() {
  std::lock_guard lock(mu_);
  const bool first = !windowShown_;
  windowShown_ = true;
  return first;
}

LaunchContextOutput LaunchState::GetLaunchContext() const {
  // Asked before the lock is taken. Without the hook the program counts as not sandboxed, and the
  // third output is then true.
  const bool sandboxed = hooks_.sandboxKind && hooks_.sandboxKind() != sandbox::SandboxKind::kNone;
  std::lock_guard lock(mu_);
  return {autostart_, windowShown_, !sandboxed};
}

// The epoch comparison catches a change that userDisconnected does not show: a plan made in epoch
// 4 is cancelled once the current epoch is 5.
bool LaunchState::cancelled(const LaunchPlan& plan) const {
  return (hooks_.userDisconnected && hooks_.userDisconnected()) ||
         (hooks_.currentEpoch && hooks_.currentEpoch() != plan.epoch);
}

base::Result<LaunchConnectPlanOutput> LaunchState::PrepareLaunchConnect(const Context& ctx,
                                                                        const LaunchConnectInput& in) {
  // Read before the checks, which may wait a long time: an epoch that moves during them then no
  // longer matches the plan.
  const uint64_t epoch = hooks_.currentEpoch ? hooks_.currentEpoch() : 0;
  bool deciding = false;
  {
    std::lock_guard lock(mu_);
    // Tested and set under one lock, so of two simultaneous calls only one decides. The first call
    // uses up the chance even when it ends in a skip or an error.
    deciding = autostart_ && !prepared_;
    prepared_ = true;
  }
  if (!deciding || !hooks_.loadSettings) return LaunchConnectPlanOutput{};
  auto settings = hooks_.loadSettings();
  if (!settings || !settings->launchAtLogin || !settings->connectOnLaunch) return LaunchConnectPlanOutput{};
  // Called without a test for its presence, unlike the other hooks here, so it must be set.
  auto mode = hooks_.connectionMode(ctx);
  if (!mode) return base::Fail(mode.error());

  LaunchPlan plan;
  plan.epoch = epoch;
  plan.automatic = *mode == ConnectMode::kAuto;
  // A blank identifier becomes empty, which SkipReason reports as kNoLastSelection.
  if (!plan.automatic) plan.nodeID = std::string(base::TrimSpace(in.lastSelectedNodeId));
  if (auto reason = SkipReason(ctx, plan, in.uiReady)) {
    if (hooks_.log) hooks_.log("launch connect skipped: " + std::string(LaunchSkipReasonText(*reason)));
    return LaunchConnectPlanOutput{};
  }
  {
    std::lock_guard lock(mu_);
    plan_ = plan;
  }
  return LaunchConnectPlanOutput{true, *mode, plan.nodeID};
}

// The first reason found wins: with a forced update and maintenance both set, the answer is
// kForcedUpdate. The service is ensured before tunnelBusy asks for the connection state.
std::optional<LaunchSkipReason> LaunchState::SkipReason(const Context& ctx, const LaunchPlan& plan, bool uiReady) {
  if (cancelled(plan)) return LaunchSkipReason::kUserDisconnected;
  if (!plan.automatic && plan.nodeID.empty()) return LaunchSkipReason::kNoLastSelection;
  if (auto r = waitConfig(ctx, plan)) return r;
  const LaunchConfigView cfg = hooks_.config ? hooks_.config() : LaunchConfigView{};
  if (cfg.forcedUpdate) return LaunchSkipReason::kForcedUpdate;
  if (cfg.maintenance) return LaunchSkipReason::kMaintenance;
  if (hooks_.signedIn && !hooks_.signedIn()) return LaunchSkipReason::kNotLoggedIn;
  // The hook returns an error, so a true value here means that the service could not be made
  // ready.
  if (hooks_.ensureBackgroundService && hooks_.ensureBackgroundService(ctx)) {
    return LaunchSkipReason::kServiceUnavailable;
  }
  if (auto r = tunnelBusy(ctx)) return r;
  if (hooks_.otherVPN && hooks_.otherVPN(ctx)) return LaunchSkipReason::kOtherVPN;
  if (trafficExhausted(ctx)) return LaunchSkipReason::kTrafficExhausted;
  if (!uiReady) return LaunchSkipReason::kStartupFailed;
  // Asked again because the service start and the traffic fetch above may take time in which the
  // user disconnects.
  if (cancelled(plan)) return LaunchSkipReason::kUserDisconnected;
  return std::nullopt;
}

std::optional<LaunchSkipReason> LaunchState::waitConfig(const Context& ctx, const LaunchPlan& plan) {
  base::SteadyTime deadline;
  {
    std::lock_guard lock(mu_);
    // Counted from the program's start, not from this call: if the call comes 5 s after the start,
    // 5 s of kConfigWait are already gone. A configuration that is ready at once passes even after
    // the deadline.
    deadline = startedAt_ + kConfigWait;
  }
  auto ready = [&] {
    const LaunchConfigView c = hooks_.config ? hooks_.config() : LaunchConfigView{false, true};
    return !c.fromCache && c.fetched;
  };
  while (!ready()) {
    const base::Duration left = deadline - clock_->Steady();
    if (left <= base::Duration::zero()) return LaunchSkipReason::kConfigTimeout;
    if (hooks_.refreshConfig) {
      // The refresh gets only the time left, so that a slow request does not hold the launch past
      // the deadline.
      auto [rctx, cancel] = base::WithTimeout(ctx, left, *clock_);
      base::ScopedCancel stop(cancel);
      hooks_.refreshConfig(rctx);
    }
    if (ready()) break;
    // An ended context cuts the pause short and is reported as a configuration timeout too.
    if (clock_->Sleep(ctx, kConfigPause)) return LaunchSkipReason::kConfigTimeout;
    if (cancelled(plan)) return LaunchSkipReason::kUserDisconnected;
  }
  if (cancelled(plan)) return LaunchSkipReason::kUserDisconnected;
  return std::nullopt;
}

std::optional<LaunchSkipReason> LaunchState::tunnelBusy(const Context& ctx) {
  if (!hooks_.connectionState) return std::nullopt;
  auto state = hooks_.connectionState(ctx);
  if (!state) return LaunchSkipReason::kServiceUnavailable;
  if (*state == ConnectionState::kConnected) return LaunchSkipReason::kAlreadyConnected;
  // A connect may be in progress while the state still reads disconnected or failed, so those two
  // states count as free only when no connect is running.
  const bool busy = hooks_.connectBusy && hooks_.connectBusy();
  if (!busy && (*state == ConnectionState::kDisconnected || *state == ConnectionState::kFailed)) return std::nullopt;
  return LaunchSkipReason::kAlreadyConnecting;
}

bool LaunchState::trafficExhausted(const Context& ctx) {
  // Fetches only when nothing is held yet. If the fetch brings nothing, the answer below is false,
  // so an unknown quota does not stop the launch.
  if (hooks_.trafficHeld && !hooks_.trafficHeld() && hooks_.fetchTraffic) hooks_.fetchTraffic(ctx);
  return hooks_.trafficHeld && hooks_.trafficHeld() && hooks_.trafficExhausted && hooks_.trafficExhausted();
}

base::Result<LaunchPlan> LaunchState::TakeLaunchPlan(const Context& ctx) {
  std::optional<LaunchPlan> plan;
  {
    std::lock_guard lock(mu_);
    // The swap empties plan_, so a plan is handed out once at most; a plan refused below is used
    // up as well.
    plan.swap(plan_);
  }
  // Time has passed since the plan was made, so the epoch and the tunnel are checked again. The
  // particular reason is dropped: the caller sees "cancelled" in each case.
  if (!plan || cancelled(*plan) || tunnelBusy(ctx)) return base::Fail(launchCancelled());
  return *plan;
}

base::Result<json::Value> LaunchState::ConnectOnLaunch(const Context& ctx) {
  auto plan = TakeLaunchPlan(ctx);
  if (!plan) return base::Fail(plan.error());
  if (!hooks_.connect) return base::Fail(launchCancelled());
  return hooks_.connect(ctx, *plan);
}

}  // namespace tavro::desktop
