// App's side of the app info and debug info, the connection state and the
// internal tunnel start.
#include "desktop/app_info.h"

#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/connect/connection_runs.h"
#include "desktop/connect/progress_board.h"
#include "desktop/settings/desktop_settings.h"
#include "desktop/health/probe_records.h"
#include "desktop/support_log.h"
#include "version/version.h"
#include "desktop/connect/tunnel_attempts.h"
#include "desktop/connect/tunnel_truth.h"
#include "desktop/stores/disconnect_queue.h"

namespace tavro::desktop {

void App::constructAppInfo() {
  appInfo_ = std::make_unique<AppInfo>(AppInfoOptions{
      .paths = {.dataDir = paths_.dataDir,
                .sessionPath = paths_.sessionPath,
                .routingPath = paths_.routingPath,
                .settingsPath = paths_.settingsPath,
                .disconnectQueuePath = paths_.disconnectQueuePath,
                .logsDir = paths_.logsDir},
      .apiBaseURL = [this] { return apiClient_->ActiveBaseURL(); },
      .apiBaseURLs = [this] { return apiClient_->BaseURLs(); },
      .capabilities = [this] { return apiClient_->Capabilities(); },
      .tokenProtection = [this] { return tokenStore_->Codec().Name(); },
      .connectionState = [this](const base::Context& ctx) { return connectionState(ctx); },
      .xrayVersion = [this](const base::Context& ctx) { return GetXrayVersion(ctx); },
      .settings = [this] { return loadDesktopSettings(); },
      .logStats = [this] { return supportLog_->Stats(); },
      .pendingDisconnects = [this]() -> std::optional<int64_t> {
        auto pending = disconnectQueue_->Reports();
        if (!pending) return std::nullopt;
        return static_cast<int64_t>(pending->size());
      },
      .probeRecordCount = [this] { return static_cast<int64_t>(probeJournal_->Records().size()); },
      .activeConnection = [this] { return currentActiveConnection(); },
  });
}

AppInfoOutput App::GetAppInfo() { return appInfo_->Info(); }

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
    // gave up. The transport times out by the deadline, which may be before
    // the context is marked done.
    if (statusCtx.Expired() && !ctx.Expired()) {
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

CurrentConnectionOutput App::GetCurrentConnection() { return appInfo_->CurrentConnection(); }

base::Result<std::string> App::GetXrayVersion(const base::Context& ctx) {
  auto r = ipcClient_->GetXrayVersion(ctx);
  if (!r) return base::Fail(wrapError(r.error()));
  return r->version;
}

DebugInfoOutput App::GetDebugInfo(const base::Context& ctx) { return appInfo_->DebugInfo(ctx); }

base::Result<std::string> App::StartTunnel(const base::Context& ctx, const StartTunnelInput& in) {
  runs_->SetUserDisconnected(false);
  if (base::Error e = tunnelAttempts_->EnsureIdle(ctx)) return base::Fail(wrapError(e));
  beginAttemptEvidence(in.NodeID, ConnectMode::kManual);
  ipc::StartTunnelParams p;
  p.config_json = in.ConfigJSON;
  p.node_id = in.NodeID;
  p.connection_id = in.ConnectionID;
  const uint64_t evidenceIndex = tunnelAttempts_->Current().evidenceIndex;
  auto started = tunnelAttempts_->Start(ctx, evidenceIndex, p);
  if (started) return started->status;
  auto stopped = tunnelAttempts_->Stop(base::WithoutCancel(ctx), "connect-failed");
  if (!stopped) {
    return base::Fail(wrapError(base::JoinErrors({started.error(), stopped.error()})));
  }
  return base::Fail(wrapError(started.error()));
}

}  // namespace tavro::desktop
