// Desktop settings: "desktop-settings.json" and the side effects of a save.
#include "desktop/settings.h"

#include "base/files.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/kill_switch.h"

namespace tavro::desktop {

// Reads, normalises and saves the desktop settings and carries a save through to the rest of the
// client. A load gives the defaults when there is no file and otherwise the decoded, normalised
// record. A save compares the normalised input with the loaded record, then keeps a fixed order:
// login entry, daemon policy, file, and last the parts that follow a change. An error before the
// file is written ends the save and the old file stays.
DesktopSettingsOutput defaultDesktopSettings() {
  DesktopSettingsOutput s;
  s.AllowLANEnabled = true;
  s.KeepConnectedEnabled = true;
  s.AutoReconnectEnabled = true;
  s.NotificationsEnabled = true;
  s.DNSOption = "default";
  s.PreferredProtocol = "auto";
  s.Language = "en";
  return s;
}

DesktopSettingsOutput normalizeDesktopSettings(DesktopSettingsOutput s) {
  // An unmade LAN choice is the reverse of the kill switch: switch on gives false, switch off
  // gives true. With AllowLANExplicit set, the given value stays even beside an active kill
  // switch.
  if (!s.AllowLANExplicit) s.AllowLANEnabled = !s.KillSwitchEnabled;
  if (!s.KeepConnectedExplicit) s.KeepConnectedEnabled = true;
  if (s.DNSOption.empty()) s.DNSOption = "default";
  if (s.PreferredProtocol.empty()) s.PreferredProtocol = "auto";
  if (s.Language.empty()) s.Language = "en";
  return s;
}

std::array<std::string, 2> dnsServersForOption(std::string_view option) {
  // Trimmed and lowercased first, so " Google " picks the google pair. Everything else, "default"
  // and empty included, falls to the mixed pair at the end.
  const std::string o = base::ToLower(base::TrimSpace(option));
  if (o == "google") return {"8.8.8.8", "8.8.4.4"};
  if (o == "cloudflare") return {"1.1.1.1", "1.0.0.1"};
  return {"8.8.8.8", "1.1.1.1"};
}

base::Result<DesktopSettingsOutput> App::loadDesktopSettings() const {
  auto data = base::ReadFileSkippingBOM(paths_.settingsPath, 1u << 20);
  if (!data) {
    // Only a missing file means defaults; other read errors go to the caller, so an unreadable
    // file is not taken for a first start.
    if (base::Is(data.error(), base::ErrNotExist)) return defaultDesktopSettings();
    return base::Fail(data.error());
  }
  auto decoded = json::DecodeText<DesktopSettingsOutput>(*data);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "desktop settings: "));
  return normalizeDesktopSettings(*decoded);
}

base::Result<DesktopSettingsOutput> App::GetDesktopSettings(const base::Context& ctx) {
  auto s = loadDesktopSettings();
  if (!s) return base::Fail(wrapError(s.error()));
  // Reading the settings re-asserts the kill switch on the way; a failed
  // hand-off is retried by the next read and must not hide the settings.
  if (auto mode = killSwitchModeForCurrentState(ctx)) (void)reconcileKillSwitch(ctx, *mode);
  return s;
}

base::Result<DesktopSettingsOutput> App::SaveDesktopSettings(const base::Context& ctx, DesktopSettingsOutput in) {
  const DesktopSettingsOutput previous = loadDesktopSettings().value_or(DesktopSettingsOutput{});
  const DesktopSettingsOutput next = normalizeDesktopSettings(std::move(in));

  if (base::Error e = syncLaunchAtLogin(next.LaunchAtLoginEnabled)) return base::Fail(wrapError(e));

  // Compares effective values, so a derived LAN change counts too: turning the kill switch on
  // without an explicit LAN choice moves LAN from true to false, and one policy carries both.
  if (next.KillSwitchEnabled != previous.KillSwitchEnabled || next.AllowLANEnabled != previous.AllowLANEnabled) {
    if (next.KillSwitchEnabled && !previous.KillSwitchEnabled) prepareControlPlaneDNS(ctx);
    ipc::UpdateTunnelPolicyParams policy;
    policy.allow_lan = next.AllowLANEnabled;
    policy.kill_switch = next.KillSwitchEnabled;
    if (auto r = ipcClient_->UpdateTunnelPolicy(ctx, policy); !r) return base::Fail(wrapError(r.error()));
    if (next.KillSwitchEnabled) {
      if (auto mode = killSwitchModeForCurrentState(ctx); mode == KillSwitchMode::kDisconnected) {
        // Gets next directly because the file still holds the old settings; a failure is logged
        // and the save goes on.
        if (base::Error e = applyDesktopSettingsKillSwitch(ctx, *mode, next)) {
          writeDiagnosticLog("settings kill_switch disconnected_policy err=" + e.Text());
        }
      }
    }
  }

  if (base::Error e = base::MakeDirs(base::DirName(paths_.settingsPath), 0700)) return base::Fail(wrapError(e));
  std::string text;
  try {
    text = json::DumpIndented(json::EncodeValue(next), 2);
  } catch (const std::exception& ex) {
    return base::Fail(wrapError(base::Error::New(std::string("desktop settings: ") + ex.what())));
  }
  // A crash in the middle of a save leaves the old file or the new one.
  if (base::Error e = base::WriteFileAtomic(paths_.settingsPath, text)) return base::Fail(wrapError(e));

  // One answer drives both the daemon's keep-connected parameters and the cancelling of recovery.
  // The daemon's reply is dropped, as the file is already written.
  const bool sameTunnel = sameTunnelRecoveryRequired();
  (void)ipcClient_->SetKeepConnected(ctx, keepConnectedParams(sameTunnel));
  if (!sameTunnel) cancelDesktopRecovery();

  if (next.DiagnosticLogsEnabled != previous.DiagnosticLogsEnabled) {
    writeDiagnosticLog(std::string("diagnostic_logs_enabled=") + base::BoolText(next.DiagnosticLogsEnabled));
  }
  if (next.Language != previous.Language) {
    // Set before the cache expires, so a later fetch already asks in the new language.
    apiClient_->SetAcceptLanguage(api::AcceptLanguageFor(next.Language));
    expireServerCache();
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
  for (const auto& c : changes) {
    if (c.before == c.after) continue;
    trackEvent("setting_change", json::Value{{"key", c.key}, {"value", c.after}});
  }
  return next;
}

}  // namespace tavro::desktop
