// Launch context, connect on launch and launch at login: App's side of the
// launch rules (launch_context.h, autostart.h), wired to the other concerns.
#include "appconfig/manager.h"
#include "desktop/app.h"
#include "desktop/traffic/traffic_quota.h"
#include "desktop/autostart.h"
#include "sandbox/sandbox.h"
#include "traffic/merger.h"
#include "desktop/launch_context.h"
#include "desktop/connect/connection_runs.h"

namespace tavro::desktop {


// The lambdas capture this and read App's members when they are called, not here. App must
// therefore outlive the hooks, and runs_, traffic_ and trafficQuota_, used without a null check,
// must exist before the hooks that use them run.
LaunchHooks App::launchHooks() {
  LaunchHooks h;
  h.currentEpoch = [this] { return runs_->Epoch(); };
  h.userDisconnected = [this] { return runs_->UserDisconnected(); };
  h.loadSettings = [this]() -> base::Result<LaunchSettings> {
    auto s = loadDesktopSettings();
    if (!s) return base::Fail(s.error());
    return LaunchSettings{s->LaunchAtLoginEnabled, s->ConnectOnLaunchEnabled};
  };
  h.refreshLaunchAtLogin = [](bool enabled) { return LaunchAtLogin().Refresh(enabled); };
  h.connectionMode = [this](const base::Context& ctx) -> base::Result<ConnectMode> {
    return GetConnectionMode(ctx).Mode;
  };
  h.config = [this] {
    LaunchConfigView v;
    if (!appConfig_) return v;
    const appconfig::Snapshot s = appConfig_->Current();
    v.fromCache = s.FromCache;
    // A zero fetch time means that no configuration has been fetched. waitConfig goes on only when
    // this is true and the snapshot is not from the cache.
    v.fetched = !s.FetchedAt.IsZero();
    v.forcedUpdate = s.Update.Kind == appconfig::kUpdateForced;
    v.maintenance = s.MaintenanceMode;
    return v;
  };
  // The error is dropped because waitConfig reads the snapshot again afterwards and judges by
  // that.
  h.refreshConfig = [this](const base::Context& ctx) { (void)RefreshAppConfig(ctx); };
  h.signedIn = [this] {
    const SessionStateOutput s = GetSessionState(base::Background());
    // Being logged in is not enough: a session in the "login_required" phase counts as signed out.
    return s.Session.IsLoggedIn && s.Phase != "login_required";
  };
  h.otherVPN = [this](const base::Context& ctx) { return detectOtherVPN(ctx); };
  h.trafficHeld = [this] { return traffic_->Current().present; };
  // A failed refresh shows up as trafficHeld still being false, so its error is not passed on.
  h.fetchTraffic = [this](const base::Context& ctx) { (void)trafficQuota_->Refresh(ctx, nullptr); };
  h.trafficExhausted = [this] {
    auto [state, present] = traffic_->Current();
    // Without a held state the answer is false, and an unlimited plan is not exhausted even if
    // IsExhausted is set.
    return present && !state.IsUnlimited && state.IsExhausted;
  };
  h.ensureBackgroundService = [this](const base::Context& ctx) { return ensureBackgroundService(ctx); };
  h.connectionState = [this](const base::Context& ctx) { return connectionState(ctx); };
  h.connectBusy = [this] { return connectInProgress(); };
  h.sandboxKind = [] { return sandbox::Kind(); };
  h.log = [this](const std::string& line) { writeDiagnosticLog(line); };
  h.connect = [this](const base::Context& ctx, const LaunchPlan& plan) -> base::Result<json::Value> {
    // The run belongs to the epoch the plan was made in: a disconnect since
    // then refuses it as "cancelled".
    const base::Context run = base::WithValue(ctx, connectionEpochKey, plan.epoch);
    // An automatic plan has no node of its own, so nodeID is read only in the other case.
    auto result = plan.automatic ? ConnectAuto(run, "list") : ConnectNode(run, plan.nodeID);
    if (!result) return base::Fail(result.error());
    return json::EncodeValue(*result);
  };
  return h;
}

// Also starts the clock from which the wait for the configuration is measured, so it belongs
// before PrepareLaunchConnect.
void App::InitializeLaunch(bool autostart) { launch_->InitializeLaunch(autostart); }

bool App::MarkWindowShown() { return launch_->MarkWindowShown(); }

LaunchContextOutput App::GetLaunchContext() { return launch_->GetLaunchContext(); }

// A skipped launch is no error here: it comes back as a default plan. Only a connection mode that
// cannot be read ends in the wrapped error.
base::Result<LaunchConnectPlanOutput> App::PrepareLaunchConnect(const base::Context& ctx, LaunchConnectInput in) {
  auto plan = launch_->PrepareLaunchConnect(ctx, in);
  if (!plan) return base::Fail(wrapError(plan.error()));
  return plan;
}

// Errors pass through unwrapped; the refusal of a missing or outdated plan is already an AppError
// of kind "cancelled".
base::Result<json::Value> App::ConnectOnLaunch(const base::Context& ctx) { return launch_->ConnectOnLaunch(ctx); }

}  // namespace tavro::desktop
