// The tray's and the quit flow's view of App: each read calls the App method
// and takes the members it needs from the App's own record, so a renamed or
// retyped member fails to compile here instead of reading as empty. A failure
// carries its AppError record, as it does for the page.
#pragma once

#include <functional>

#include "app/desktop/tray/tray_backend.h"

namespace tavro::desktop {
class App;
}

namespace tavro::shell {

struct AppTrayBackendOptions {
  desktop::App* app = nullptr;
  // MarkWindowShown of the launch state.
  std::function<bool()> markWindowShown;
};

class AppTrayBackend : public tray::TrayBackend {
 public:
  explicit AppTrayBackend(AppTrayBackendOptions opts);

  base::Result<std::string> GetConnectionState(const base::Context& ctx) override;
  base::Result<tray::ConnectionModeInfo> GetConnectionMode(const base::Context& ctx) override;
  base::Result<tray::ConnectProgressInfo> GetConnectProgress(const base::Context& ctx) override;
  base::Result<tray::CurrentConnectionInfo> GetCurrentConnection(const base::Context& ctx) override;
  base::Result<tray::ServerListInfo> GetCachedServers(const base::Context& ctx) override;
  base::Error SetConnectionMode(const base::Context& ctx, const std::string& mode, const std::string& nodeId) override;
  base::Result<tray::ConnectResultInfo> ConnectAuto(const base::Context& ctx, const std::string& source) override;
  base::Result<tray::StopTunnelInfo> StopTunnel(const base::Context& ctx, const std::string& reason) override;
  base::Result<std::vector<tray::RecentServerInfo>> GetRecentServers(const base::Context& ctx) override;
  base::Result<tray::ConnectResultInfo> ConnectRecentServer(const base::Context& ctx, const std::string& key) override;
  base::Error ClearRecentServers(const base::Context& ctx) override;
  base::Result<tray::DesktopSettingsInfo> GetDesktopSettings(const base::Context& ctx) override;
  base::Result<tray::DiagnosticsStatusInfo> GetDiagnosticsStatus(const base::Context& ctx) override;
  base::Result<tray::RecoveryStatusInfo> GetRecoveryStatus(const base::Context& ctx) override;
  void DetachServiceOwner() override;
  bool MarkWindowShown() override;
  std::string ErrorKind(const base::Error& err) const override;

 private:
  AppTrayBackendOptions opts_;
};

}  // namespace tavro::shell
