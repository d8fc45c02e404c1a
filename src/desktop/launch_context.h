// The launch facts of a run (autostarted or not, window shown yet, when the
// run began) and the one decision per autostarted run whether to connect on
// launch and to what, with the reason written when it does not. App owns one
// and reaches the rest of the client through the hooks below.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/connect_mode.h"
#include "desktop/connection_state.h"
#include "sandbox/sandbox.h"
#include "desktop/records/launch_records.h"

namespace tavro::desktop {


// The plan ConnectOnLaunch carries out, once.
struct LaunchPlan {
  uint64_t epoch = 0;
  bool automatic = false;
  std::string nodeID;
};

// The remote configuration as the launch checks read it.
struct LaunchConfigView {
  bool fromCache = false;
  bool fetched = false;  // has a fetch time
  bool forcedUpdate = false;
  bool maintenance = false;
};

// The stored settings the launch reads.
struct LaunchSettings {
  bool launchAtLogin = false;    // launchAtLoginEnabled
  bool connectOnLaunch = false;  // connectOnLaunchEnabled
};

struct LaunchHooks {
  std::function<uint64_t()> currentEpoch;
  std::function<bool()> userDisconnected;
  std::function<base::Result<LaunchSettings>()> loadSettings;
  std::function<base::Error(bool enabled)> refreshLaunchAtLogin;
  std::function<base::Result<ConnectMode>(const base::Context&)> connectionMode;
  std::function<LaunchConfigView()> config;
  std::function<void(const base::Context&)> refreshConfig;
  // Signed in, and the coordinator's phase is not "login_required".
  std::function<bool()> signedIn;
  std::function<base::Error(const base::Context&)> ensureBackgroundService;
  std::function<base::Result<ConnectionStateValue>(const base::Context&)> connectionState;
  // A ladder run is active, a tunnel transition runs, or the connect
  // progress phase is neither "idle" nor "failed".
  std::function<bool()> connectBusy;
  // Absent when there is no other-VPN detector.
  std::function<bool(const base::Context&)> otherVPN;
  // The traffic-state merger: whether it holds a state, a fetch, and whether
  // the held state is limited and exhausted.
  std::function<bool()> trafficHeld;
  std::function<void(const base::Context&)> fetchTraffic;
  std::function<bool()> trafficExhausted;
  std::function<sandbox::SandboxKind()> sandboxKind;
  // The diagnostic log.
  std::function<void(const std::string&)> log;
  // Runs the plan's connect (automatic or its node) under the plan's epoch;
  // the answer is the connect's record.
  std::function<base::Result<json::Value>(const base::Context&, const LaunchPlan&)> connect;
};

class LaunchState {
 public:
  static constexpr base::Duration kConfigWait = std::chrono::seconds(120);
  static constexpr base::Duration kConfigPause = std::chrono::seconds(5);

  explicit LaunchState(LaunchHooks hooks, base::Clock* clock = &base::SystemClock());  // clock: never null

  void InitializeLaunch(bool autostart);
  // True only the first time.
  bool MarkWindowShown();
  LaunchContextOutput GetLaunchContext() const;
  base::Result<LaunchConnectPlanOutput> PrepareLaunchConnect(const base::Context& ctx, const LaunchConnectInput& in);
  // Takes the plan for ConnectOnLaunch: fails with kind "cancelled" ("launch
  // connection cancelled") without a plan, when the launch was cancelled for
  // its epoch or the tunnel is busy. The caller runs the connect under the
  // plan's epoch.
  base::Result<LaunchPlan> TakeLaunchPlan(const base::Context& ctx);
  // Takes the plan and runs it through the connect hook.
  base::Result<json::Value> ConnectOnLaunch(const base::Context& ctx);

  // The skip reason for a plan; none means connect.
  std::optional<LaunchSkipReason> SkipReason(const base::Context& ctx, const LaunchPlan& plan, bool uiReady);

 private:
  bool cancelled(const LaunchPlan& plan) const;
  std::optional<LaunchSkipReason> waitConfig(const base::Context& ctx, const LaunchPlan& plan);
  std::optional<LaunchSkipReason> tunnelBusy(const base::Context& ctx);
  bool trafficExhausted(const base::Context& ctx);

  LaunchHooks hooks_;
  mutable std::mutex mu_;  // guards the launch state; never held while calling a hook
  base::Clock* const clock_;  // never null
  bool autostart_ = false;
  base::SteadyTime startedAt_{};
  bool windowShown_ = false;
  bool prepared_ = false;
  std::optional<LaunchPlan> plan_;
};

}  // namespace tavro::desktop
