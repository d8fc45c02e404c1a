// Launch context, connect on launch and launch at login: App's side of the
// launch rules (launch_context.h, autostart.h), wired to the other concerns.
#include "desktop/app.h"
#include "desktop/autostart.h"
#include "sandbox/sandbox.h"

namespace tavro::desktop {

namespace {
// The connect operations the launch plan runs are not part of App yet.
AppError launchConnectUnavailable(std::string_view what) {
  AppError e;
  e.Kind = "not_implemented";
  e.Message = std::string(what) + " is not available yet";
  return e;
}
}  // namespace

LaunchHooks App::launchHooks() {
  LaunchHooks h;
  h.currentEpoch = [this] { return currentConnectionEpoch(); };
  h.userDisconnected = [this] { return userDisconnected(); };
  h.loadSettings = [this]() -> base::Result<std::pair<bool, bool>> {
    auto s = loadDesktopSettings();
    if (!s) return base::Fail(s.error());
    return std::pair{s->LaunchAtLoginEnabled, s->ConnectOnLaunchEnabled};
  };
  h.refreshLaunchAtLogin = [](bool enabled) { return LaunchAtLogin().Refresh(enabled); };
  h.connectionMode = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(launchConnectUnavailable("GetConnectionMode").AsError());
  };
  h.ensureBackgroundService = [this](const base::Context& ctx) { return ensureBackgroundService(ctx); };
  h.connectionState = [this](const base::Context& ctx) { return GetConnectionState(ctx); };
  h.connectBusy = [this] { return connectInProgress(); };
  h.sandboxKind = [] { return sandbox::Kind(); };
  h.log = [this](const std::string& line) { writeDiagnosticLog(line); };
  return h;
}

void App::InitializeLaunch(bool autostart) { launch_.InitializeLaunch(autostart, clock_); }

bool App::MarkWindowShown() { return launch_.MarkWindowShown(); }

LaunchContextOutput App::GetLaunchContext() { return launch_.GetLaunchContext(); }

base::Result<LaunchConnectPlanOutput> App::PrepareLaunchConnect(const base::Context& ctx, LaunchConnectInput in) {
  auto plan = launch_.PrepareLaunchConnect(ctx, in);
  if (!plan) return base::Fail(wrapError(plan.error()));
  return plan;
}

base::Result<json::Value> App::ConnectOnLaunch(const base::Context& ctx) {
  auto plan = launch_.TakeLaunchPlan(ctx);
  if (!plan) return base::Fail(plan.error());
  return base::Fail(launchConnectUnavailable(plan->automatic ? "ConnectAuto" : "ConnectNode").AsError());
}

// SaveDesktopSettings calls this with the new value before it saves.
base::Error App::syncLaunchAtLogin(bool enabled) { return LaunchAtLogin().Sync(enabled); }

}  // namespace tavro::desktop
