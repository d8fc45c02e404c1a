// The page's views of the App itself.
#include "desktop/app_info.h"

#include "base/strings.h"
#include "version/version.h"

namespace tavro::desktop {

std::string formatTime(const base::Time& t) { return t.IsZero() ? std::string() : base::FormatRFC3339(t); }

AppInfo::AppInfo(AppInfoOptions opts) : opts_(std::move(opts)) {}

AppInfoOutput AppInfo::Info() const {
  AppInfoOutput out;
  out.Name = "Zelmar VPN";
  out.Version = version::AppVersion();
  out.Channel = version::AppChannel();
  out.Build = std::string(base::TrimSpace(version::BuildNumber()));
  out.StorageScope = "zelmar." + out.Channel;
  if (opts_.apiBaseURL) out.APIBaseURL = opts_.apiBaseURL();
  out.Platform = "linux";
  return out;
}

CurrentConnectionOutput AppInfo::CurrentConnection() const {
  CurrentConnectionOutput out;
  const std::optional<ActiveConnection> active = opts_.activeConnection ? opts_.activeConnection() : std::nullopt;
  if (!active) return out;
  const ActiveConnection& a = *active;
  out.AutoSelect = !a.AutoPool.empty();
  out.AutoPool = a.AutoPool;
  out.NodeID = a.NodeID;
  out.Name = a.Name;
  out.Country = a.Country;
  out.CountryCode = a.CountryCode;
  out.City = a.City;
  out.Protocol = a.Protocol;
  out.Category = a.Category;
  out.SectionKey = a.SectionKey;
  out.StartedAt = a.StartedAt;
  return out;
}

namespace {

std::string killSwitchState(bool enabled, const ConnectionStateValue& state) {
  if (!enabled) return "disabled";
  if (state == ConnectionState::kConnected || state == ConnectionState::kConnecting) return "armed";
  return "armed-disconnected";
}

}  // namespace

DebugInfoOutput AppInfo::DebugInfo(const base::Context& ctx) const {
  DebugInfoOutput out;
  const ConnectionStateValue state =
      opts_.connectionState ? opts_.connectionState(ctx).value_or(ConnectionStateValue()) : ConnectionStateValue();
  out.ConnectionState = state.Text();
  if (opts_.xrayVersion) out.XrayVersion = opts_.xrayVersion(ctx).value_or("");
  const auto settings = opts_.settings ? opts_.settings() : base::Result<DesktopSettingsOutput>(base::Fail(base::Error::New("no settings")));
  out.DiagnosticLogsEnabled = settings && settings->DiagnosticLogsEnabled;
  const LogStats stats = opts_.logStats ? opts_.logStats() : LogStats{};
  out.LogFileCount = stats.files;
  out.LogTotalSizeBytes = stats.bytes;
  if (auto pending = opts_.pendingDisconnects ? opts_.pendingDisconnects() : std::nullopt) {
    out.PendingDisconnectCount = *pending;
  }
  out.KillSwitchState = killSwitchState(settings && settings->KillSwitchEnabled, state);
  const AppInfoPaths& p = opts_.paths;
  out.DataDir = p.dataDir;
  out.Channel = version::AppChannel();
  out.SessionPath = p.sessionPath;
  out.RoutingPath = p.routingPath;
  out.SettingsPath = p.settingsPath;
  out.DisconnectQueuePath = p.disconnectQueuePath;
  out.LogDirectory = p.logsDir;
  if (opts_.apiBaseURL) out.APIBaseURL = opts_.apiBaseURL();
  if (opts_.apiBaseURLs) out.APICandidates = opts_.apiBaseURLs();
  if (opts_.capabilities) out.Capabilities = opts_.capabilities();
  if (opts_.tokenProtection) out.TokenProtection = opts_.tokenProtection();
  if (opts_.probeRecordCount) out.ProbeRecordCount = opts_.probeRecordCount();
  return out;
}

}  // namespace tavro::desktop
