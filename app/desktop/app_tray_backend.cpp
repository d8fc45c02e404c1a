/*
 * Serves the tray by forwarding its requests to App and copying the fields it needs into the
 * tray's own structs. Failures are wrapped by desktop::wrapError on the way out, which is what
 * lets ErrorKind find their kind afterwards. Nothing is cached here: repeated reads ask App again.
 * opts.app has to be set and to outlive this object, since the forwarding methods dereference it
 * directly.
 */
#include "app_tray_backend.h"

#include <chrono>

#include "desktop/app.h"
#include "desktop/app_error.h"

namespace tavro::shell {
namespace {

// An App failure reaches the tray as its AppError record, as it reaches the
// page, so ErrorKind reads the same kinds.
template <class T>
base::Result<T> failed(const base::Error& err) {
  // T cannot be deduced from err, so callers name the success type of the Result they return.
  return base::Fail(desktop::wrapError(err));
}

// Filled by position, as are the other brace-built tray structs here, so the order of the tray
// struct's members matters.
tray::ConnectResultInfo connectResult(const desktop::ConnectResultOutput& r) { return {r.Status, r.NodeID}; }

// Keeps App's order of sections and of servers within them; a list without sections gives an empty
// one, not a failure.
tray::ServerListInfo serverList(const desktop::ServerListOutput& list) {
  tray::ServerListInfo out;
  // The tray struct holds the mode as text, so App's value is turned into its wire form and
  // copied.
  out.connectionMode = std::string(base::ToWire(list.ConnectionMode));
  out.selectedNodeId = list.SelectedNodeID;
  out.autoSelectAvailable = list.AutoSelectAvailable;
  out.sections.reserve(list.Sections.size());
  for (const auto& section : list.Sections) {
    tray::ServerSectionInfo s;
    s.key = section.Key;
    s.servers.reserve(section.Servers.size());
    for (const auto& server : section.Servers) {
      tray::ServerInfo item;
      item.id = server.ID;
      item.name = server.Name;
      item.locked = server.Locked;
      item.access.allowed = server.Access.Allowed;
      item.city = server.City;
      item.country = server.Country;
      item.countryCode = server.CountryCode;
      s.servers.push_back(std::move(item));
    }
    // Moved in only after its servers are filled, because the contents of s cannot be relied on
    // after the move.
    out.sections.push_back(std::move(s));
  }
  return out;
}

// The flags are copied independently, so an entry can be locked and offline at the same time.
tray::RecentServerInfo recentServer(const desktop::RecentServerOutput& r) {
  tray::RecentServerInfo out;
  out.key = r.Key;
  out.nodeId = r.NodeID;
  out.name = r.Name;
  out.countryCode = r.CountryCode;
  out.shared = r.Shared;
  out.locked = r.Locked;
  out.offline = r.Offline;
  out.connected = r.Connected;
  return out;
}

}  // namespace

AppTrayBackend::AppTrayBackend(AppTrayBackendOptions opts) : opts_(std::move(opts)) {}

base::Result<std::string> AppTrayBackend::GetConnectionState(const base::Context& ctx) {
  auto r = opts_.app->GetConnectionState(ctx);
  if (!r) return failed<std::string>(r.error());
  return *r;
}

base::Result<tray::ConnectionModeInfo> AppTrayBackend::GetConnectionMode(const base::Context& ctx) {
  // App returns a plain record here, so there is no failure to pass on; the Result only satisfies
  // the interface.
  desktop::ConnectionModeOutput m = opts_.app->GetConnectionMode(ctx);
  return tray::ConnectionModeInfo{std::string(base::ToWire(m.Mode)), m.NodeID, m.AutoSelectAvailable};
}

base::Result<tray::ConnectProgressInfo> AppTrayBackend::GetConnectProgress(const base::Context& ctx) {
  auto r = opts_.app->GetConnectProgress(ctx);
  if (!r) return failed<tray::ConnectProgressInfo>(r.error());
  return tray::ConnectProgressInfo{r->AutoSelect, std::string(base::ToWire(r->Phase))};
}

base::Result<tray::CurrentConnectionInfo> AppTrayBackend::GetCurrentConnection(const base::Context&) {
  // App's method takes no context, so the caller's is not used.
  desktop::CurrentConnectionOutput c = opts_.app->GetCurrentConnection();
  return tray::CurrentConnectionInfo{c.AutoSelect, c.NodeID, c.Name, c.Country, c.CountryCode, c.City};
}

base::Result<tray::ServerListInfo> AppTrayBackend::GetCachedServers(const base::Context& ctx) {
  auto r = opts_.app->GetCachedServers(ctx);
  if (!r) return failed<tray::ServerListInfo>(r.error());
  return serverList(*r);
}

base::Error AppTrayBackend::SetConnectionMode(const base::Context& ctx, const std::string& mode,
                                              const std::string& nodeId) {
  base::Error err = opts_.app->SetConnectionMode(ctx, mode, nodeId);
  // An empty Error means success and is returned as such; wrapError is applied to real failures
  // only.
  return err ? desktop::wrapError(err) : base::Error();
}

base::Result<tray::ConnectResultInfo> AppTrayBackend::ConnectAuto(const base::Context& ctx, const std::string& source) {
  auto r = opts_.app->ConnectAuto(ctx, source);
  if (!r) return failed<tray::ConnectResultInfo>(r.error());
  return connectResult(*r);
}

base::Result<tray::StopTunnelInfo> AppTrayBackend::StopTunnel(const base::Context& ctx, const std::string& reason) {
  auto r = opts_.app->StopTunnel(ctx, reason);
  if (!r) return failed<tray::StopTunnelInfo>(r.error());
  // ReportError is part of the success record, so it has to be read from a Result that holds no
  // error.
  return tray::StopTunnelInfo{r->Status, r->ReportError};
}

base::Result<std::vector<tray::RecentServerInfo>> AppTrayBackend::GetRecentServers(const base::Context& ctx) {
  std::vector<tray::RecentServerInfo> out;
  // App's order is kept, and having no recent servers is a successful empty list.
  for (const auto& r : opts_.app->GetRecentServers(ctx)) out.push_back(recentServer(r));
  return out;
}

base::Result<tray::ConnectResultInfo> AppTrayBackend::ConnectRecentServer(const base::Context& ctx,
                                                                         const std::string& key) {
  auto r = opts_.app->ConnectRecentServer(ctx, key);
  if (!r) return failed<tray::ConnectResultInfo>(r.error());
  return connectResult(*r);
}

base::Error AppTrayBackend::ClearRecentServers(const base::Context& ctx) {
  base::Error err = opts_.app->ClearRecentServers(ctx);
  return err ? desktop::wrapError(err) : base::Error();
}

base::Result<tray::DesktopSettingsInfo> AppTrayBackend::GetDesktopSettings(const base::Context& ctx) {
  auto r = opts_.app->GetDesktopSettings(ctx);
  if (!r) return failed<tray::DesktopSettingsInfo>(r.error());
  return tray::DesktopSettingsInfo{r->Language};
}

base::Result<tray::DiagnosticsStatusInfo> AppTrayBackend::GetDiagnosticsStatus(const base::Context& ctx) {
  return tray::DiagnosticsStatusInfo{opts_.app->GetDiagnosticsStatus(ctx).Enabled};
}

base::Result<tray::RecoveryStatusInfo> AppTrayBackend::GetRecoveryStatus(const base::Context& ctx) {
  auto r = opts_.app->GetRecoveryStatus(ctx);
  if (!r) return failed<tray::RecoveryStatusInfo>(r.error());
  return tray::RecoveryStatusInfo{r->recovering, r->killSwitchBlocking};
}

void AppTrayBackend::DetachServiceOwner() {
  opts_.app->DetachServiceOwner();
}

// An unset callback counts as false; calling an empty std::function would throw.
bool AppTrayBackend::MarkWindowShown() { return opts_.markWindowShown && opts_.markWindowShown(); }

std::string AppTrayBackend::ErrorKind(const base::Error& err) const {
  // An error that carries no AppError gives an empty kind, so callers need no null check.
  const desktop::AppError* e = desktop::AsAppError(err);
  return e ? e->Kind : std::string();
}

}  // namespace tavro::shell
