// App info, connection state and debug info.
#include "desktop/app_info.h"

#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/stores/disconnect_queue.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/progress_board.h"
#include "desktop/settings/desktop_settings.h"
#include "version/version.h"
#include "desktop/connect/tunnel_attempts.h"

namespace tavro::desktop {

std::string formatTime(const base::Time& t) { return t.IsZero() ? std::string() : base::FormatRFC3339(t); }

AppInfoOutput App::GetAppInfo() {
  AppInfoOutput out;
  out.Name = "Zelmar VPN";
  out.Version = version::AppVersion();
  out.Channel = version::AppChannel();
  out.Build = std::string(base::TrimSpace(version::BuildNumber()));
  out.StorageScope = "zelmar." + out.Channel;
  out.APIBaseURL = apiClient_->ActiveBaseURL();
  out.Platform = "linux";
  return out;
}

base::Result<std::string> App::GetConnectionState(const base::Context& ctx) {
  auto state = connectionState(ctx);
  if (!state) return base::Fail(state.error());
  return state->Text();
}

base::Result<ConnectionStateValue> App::connectionState(const base::Context& ctx) {
  auto [statusCtx, cancel] = base::WithTimeout(ctx, options_.connectionStateTimeout, *clock_);
  base::ScopedCancel done(cancel);
  auto status = ipcClient_->GetStatus(statusCtx);
  if (!status) {
    // The daemon is slow: answer what it said last, unless the caller itself
    // gave up.
    if (statusCtx.Done() && !ctx.Done()) {
      if (auto last = progress_->LastState(); last && !last->Text().empty()) return *last;
    }
    if (base::Is(status.error(), ipc::ErrServiceUnavailable) && sandboxServiceDenied()) {
      return ConnectionStateValue(ConnectionState::kDisconnected);
    }
    return base::Fail(wrapError(status.error()));
  }
  truth_->Observe(*status);
  observeRecoveryNow(false, std::nullopt, *status);

  ConnectionStateValue state = ConnectionStateOf(status->status);
  if (status->recovering) {
    state = ConnectionState::kConnecting;
  } else if (state == ConnectionState::kDisconnected) {
    const ConnectProgress p = progress_->Snapshot();
    if (p.AutoSelect && p.Phase != ConnectPhase::kNone && p.Phase != ConnectPhase::kIdle && p.Phase != ConnectPhase::kFailed) state = ConnectionState::kConnecting;
  }
  progress_->RememberState(state);
  return state;
}

CurrentConnectionOutput App::GetCurrentConnection() {
  CurrentConnectionOutput out;
  const std::optional<ActiveConnection> active = currentActiveConnection();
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

base::Result<std::string> App::GetXrayVersion(const base::Context& ctx) {
  auto r = ipcClient_->GetXrayVersion(ctx);
  if (!r) return base::Fail(wrapError(r.error()));
  return r->version;
}

DebugInfoOutput App::GetDebugInfo(const base::Context& ctx) {
  DebugInfoOutput out;
  const ConnectionStateValue state = connectionState(ctx).value_or(ConnectionStateValue());
  out.ConnectionState = state.Text();
  out.XrayVersion = GetXrayVersion(ctx).value_or("");
  const auto settings = loadDesktopSettings();
  const bool killSwitch = settings && settings->KillSwitchEnabled;
  out.DiagnosticLogsEnabled = settings && settings->DiagnosticLogsEnabled;
  const LogStats stats = logStats();
  out.LogFileCount = stats.files;
  out.LogTotalSizeBytes = stats.bytes;
  if (auto pending = disconnectQueue_->Reports()) out.PendingDisconnectCount = static_cast<int64_t>(pending->size());
  if (!killSwitch) {
    out.KillSwitchState = "disabled";
  } else if (state == ConnectionState::kConnected || state == ConnectionState::kConnecting) {
    out.KillSwitchState = "armed";
  } else {
    out.KillSwitchState = "armed-disconnected";
  }
  out.DataDir = paths_.dataDir;
  out.Channel = version::AppChannel();
  out.SessionPath = paths_.sessionPath;
  out.RoutingPath = paths_.routingPath;
  out.SettingsPath = paths_.settingsPath;
  out.DisconnectQueuePath = paths_.disconnectQueuePath;
  out.LogDirectory = paths_.logsDir;
  out.APIBaseURL = apiClient_->ActiveBaseURL();
  out.APICandidates = apiClient_->BaseURLs();
  out.Capabilities = apiClient_->Capabilities();
  out.TokenProtection = tokenStore_->Codec().Name();
  out.ProbeRecordCount = static_cast<int64_t>(probeJournal_->Records().size());
  return out;
}

base::Result<std::string> App::StartTunnel(const base::Context& ctx, const StartTunnelInput& in) {
  runs_->SetUserDisconnected(false);
  if (base::Error e = ensureTunnelIdle(ctx)) return base::Fail(wrapError(e));
  beginAttemptEvidence(in.NodeID, ConnectMode::kManual);
  ipc::StartTunnelParams p;
  p.config_json = in.ConfigJSON;
  p.node_id = in.NodeID;
  p.connection_id = in.ConnectionID;
  const uint64_t evidenceIndex = tunnelAttempts_->Current().evidenceIndex;
  auto started = startTunnelAttempt(ctx, evidenceIndex, p);
  if (started) return started->status;
  auto stopped = stopTunnelAttempt(base::WithoutCancel(ctx), "connect-failed");
  if (!stopped) {
    return base::Fail(wrapError(base::WrapAll({started.error(), stopped.error()},
                                              started.error().Text() + "\n" + stopped.error().Text())));
  }
  return base::Fail(wrapError(started.error()));
}

}  // namespace tavro::desktop
