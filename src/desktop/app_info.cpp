// App info, connection state and debug info.
#include "desktop/app.h"

namespace tavro::desktop {

AppInfoOutput App::GetAppInfo() { return {}; }
base::Result<std::string> App::GetConnectionState(const base::Context&) { return std::string(); }
CurrentConnectionOutput App::GetCurrentConnection() { return {}; }
base::Result<std::string> App::GetXrayVersion(const base::Context&) { return std::string(); }
DebugInfoOutput App::GetDebugInfo(const base::Context&) { return {}; }
base::Result<std::string> App::StartTunnel(const base::Context&, const StartTunnelInput&) { return std::string(); }

}  // namespace tavro::desktop
