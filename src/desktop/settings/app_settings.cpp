// App's side of the desktop settings: the page's two methods, and what the
// daemon and the other concerns do when a save changes something.
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/kill_switch.h"
#include "desktop/autostart.h"
#include "desktop/settings/desktop_settings.h"
#include "desktop/servers/server_list.h"

namespace tavro::desktop {

// Builds the settings store with hooks into App and passes the page's reads and saves through it.
// A save calls the hooks in turn: the login entry, applySettingsTunnelPolicy and, once the file is
// written, followSavedSettings. The first two can refuse the save; the last returns nothing and
// cannot. The load, read and save methods go through settings_, so this must run before them, and
// the hooks capture this, so App must outlive their use.
void App::constructDesktopSettings() {
  settings_ = std::make_unique<DesktopSettings>(DesktopSettingsOptions{
      .path = paths_.settingsPath,
      .syncLaunchAtLogin = [](bool enabled) { return LaunchAtLogin().Sync(enabled); },
      .applyTunnelPolicy = [this](const base::Context& ctx, const DesktopSettingsOutput& previous,
                                  const DesktopSettingsOutput& next) { return applySettingsTunnelPolicy(ctx, previous, next); },
      .saved = [this](const base::Context& ctx, const DesktopSettingsOutput& previous,
                      const DesktopSettingsOutput& next) { followSavedSettings(ctx, previous, next); },
      // Reading the settings re-asserts the kill switch on the way; a failed
      // hand-off is retried by the next read.
      .pageRead =
          [this](const base::Context& ctx) {
            if (auto mode = killSwitch_->ModeForCurrentState(ctx)) (void)killSwitch_->Reconcile(ctx, *mode);
          },
  });
}

// Skips the pageRead hook, so a load through here does not touch the kill switch, and returns the
// error unwrapped.
base::Result<DesktopSettingsOutput> App::loadDesktopSettings() const { return settings_->Load(); }

base::Result<DesktopSettingsOutput> App::GetDesktopSettings(const base::Context& ctx) {
  auto s = settings_->Read(ctx);
  if (!s) return base::Fail(wrapError(s.error()));
  return s;
}

base::Result<DesktopSettingsOutput> App::SaveDesktopSettings(const base::Context& ctx, DesktopSettingsOutput in) {
  // Errors of the hooks and of the file come back raw and are wrapped once here.
  auto s = settings_->Save(ctx, std::move(in));
  if (!s) return base::Fail(wrapError(s.error()));
  return s;
}

base::Error App::applySettingsTunnelPolicy(const base::Context& ctx, const DesktopSettingsOutput& previous,
                                           const DesktopSettingsOutput& next) {
  // With neither value changed the daemon is not called, so a save that changes only the language
  // passes straight through.
  if (next.KillSwitchEnabled == previous.KillSwitchEnabled && next.AllowLANEnabled == previous.AllowLANEnabled) {
    return {};
  }
  if (next.KillSwitchEnabled && !previous.KillSwitchEnabled) prepareControlPlaneDNS(ctx);
  ipc::UpdateTunnelPolicyParams policy;
  policy.allow_lan = next.AllowLANEnabled;
  policy.kill_switch = next.KillSwitchEnabled;
  // The file is not written yet, so after an error the next save finds the same difference and
  // sends the policy again.
  if (auto r = ipcClient_->UpdateTunnelPolicy(ctx, policy); !r) return r.error();
  if (next.KillSwitchEnabled) {
    // An empty mode is not equal to kDisconnected, so *mode is read only when it holds a value.
    if (auto mode = killSwitch_->ModeForCurrentState(ctx); mode == KillSwitchMode::kDisconnected) {
      // Takes next, because a load at this point would still give the old settings.
      if (base::Error e = killSwitch_->ApplySettings(ctx, *mode, next)) {
        writeDiagnosticLog("settings kill_switch disconnected_policy err=" + e.Text());
      }
    }
  }
  return {};
}

void App::followSavedSettings(const base::Context& ctx, const DesktopSettingsOutput& previous,
                              const DesktopSettingsOutput& next) {
  const bool sameTunnel = sameTunnelRecoveryRequired();
  (void)ipcClient_->SetKeepConnected(ctx, keepConnectedParams(sameTunnel));
  if (!sameTunnel) cancelDesktopRecovery();

  if (next.DiagnosticLogsEnabled != previous.DiagnosticLogsEnabled) {
    writeDiagnosticLog(std::string("diagnostic_logs_enabled=") + base::BoolText(next.DiagnosticLogsEnabled));
  }
  if (next.Language != previous.Language) {
    apiClient_->SetAcceptLanguage(api::AcceptLanguageFor(next.Language));
    servers_->Expire();
  }

  struct Change {
    const char* key;
    bool before, after;
  };
  const Change changes[] = {
      {"keep_connected", previous.KeepConnectedEnabled, next.KeepConnectedEnabled},
      {"lan_access", previous.AllowLANEnabled, next.AllowLANEnabled},
      {"kill_switch", previous.KillSwitchEnabled, next.KillSwitchEnabled},
      {"launch_at_login", previous.LaunchAtLoginEnabled, next.LaunchAtLoginEnabled},
  };
  // Turning the kill switch on with a derived LAN value sends two events in array order:
  // lan_access with false, then kill_switch with true.
  for (const auto& c : changes) {
    if (c.before == c.after) continue;
    trackEvent("setting_change", json::Value{{"key", c.key}, {"value", c.after}});
  }
}

}  // namespace tavro::desktop
