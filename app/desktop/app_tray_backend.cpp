#include "app_tray_backend.h"

#include <chrono>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/app_error.h"

namespace tavro::shell {
namespace {

std::string text(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A record with a field table, by the client's codec.
template <class T>
base::Result<T> decode(const json::Value& v) {
  T out{};
  if (base::Error e = json::DecodeValue(v, out)) return base::Fail(e);
  return out;
}

tray::ConnectResultInfo connectResult(const json::Value& v) { return {text(v, "status"), text(v, "nodeId")}; }

}  // namespace

AppTrayBackend::AppTrayBackend(AppTrayBackendOptions opts) : opts_(std::move(opts)) {}

base::Result<json::Value> AppTrayBackend::call(const base::Context& ctx, std::string_view method,
                                               const json::Value& args) {
  return opts_.calls->Call(ctx, method, args);
}

base::Result<std::string> AppTrayBackend::GetConnectionState(const base::Context& ctx) {
  auto r = call(ctx, "GetConnectionState");
  if (!r) return base::Fail(r.error());
  if (!r->is_string()) return base::Fail(base::Error::New("connection state is not a text"));
  return r->get<std::string>();
}

base::Result<tray::ConnectionModeInfo> AppTrayBackend::GetConnectionMode(const base::Context& ctx) {
  auto r = call(ctx, "GetConnectionMode");
  if (!r) return base::Fail(r.error());
  return tray::ConnectionModeInfo{text(*r, "mode"), text(*r, "nodeId"), flag(*r, "autoSelectAvailable")};
}

base::Result<tray::ConnectProgressInfo> AppTrayBackend::GetConnectProgress(const base::Context& ctx) {
  auto r = call(ctx, "GetConnectProgress");
  if (!r) return base::Fail(r.error());
  return tray::ConnectProgressInfo{flag(*r, "autoSelect"), text(*r, "phase")};
}

base::Result<tray::CurrentConnectionInfo> AppTrayBackend::GetCurrentConnection(const base::Context& ctx) {
  auto r = call(ctx, "GetCurrentConnection");
  if (!r) return base::Fail(r.error());
  return tray::CurrentConnectionInfo{flag(*r, "autoSelect"), text(*r, "nodeId"), text(*r, "name"),
                                     text(*r, "country"),    text(*r, "countryCode"), text(*r, "city")};
}

base::Result<tray::ServerListInfo> AppTrayBackend::GetCachedServers(const base::Context& ctx) {
  auto r = call(ctx, "GetCachedServers");
  if (!r) return base::Fail(r.error());
  return decode<tray::ServerListInfo>(*r);
}

base::Error AppTrayBackend::SetConnectionMode(const base::Context& ctx, const std::string& mode,
                                              const std::string& nodeId) {
  auto r = call(ctx, "SetConnectionMode", json::Value::array({mode, nodeId}));
  return r ? base::Error() : r.error();
}

base::Result<tray::ConnectResultInfo> AppTrayBackend::ConnectAuto(const base::Context& ctx, const std::string& source) {
  auto r = call(ctx, "ConnectAuto", json::Value::array({source}));
  if (!r) return base::Fail(r.error());
  return connectResult(*r);
}

base::Result<tray::StopTunnelInfo> AppTrayBackend::StopTunnel(const base::Context& ctx, const std::string& reason) {
  auto r = call(ctx, "StopTunnel", json::Value::array({reason}));
  if (!r) return base::Fail(r.error());
  return tray::StopTunnelInfo{text(*r, "status"), text(*r, "reportError")};
}

base::Result<std::vector<tray::RecentServerInfo>> AppTrayBackend::GetRecentServers(const base::Context& ctx) {
  auto r = call(ctx, "GetRecentServers");
  if (!r) return base::Fail(r.error());
  return decode<std::vector<tray::RecentServerInfo>>(*r);
}

base::Result<tray::ConnectResultInfo> AppTrayBackend::ConnectRecentServer(const base::Context& ctx,
                                                                         const std::string& key) {
  auto r = call(ctx, "ConnectRecentServer", json::Value::array({key}));
  if (!r) return base::Fail(r.error());
  return connectResult(*r);
}

base::Error AppTrayBackend::ClearRecentServers(const base::Context& ctx) {
  auto r = call(ctx, "ClearRecentServers");
  return r ? base::Error() : r.error();
}

base::Result<tray::DesktopSettingsInfo> AppTrayBackend::GetDesktopSettings(const base::Context& ctx) {
  auto r = call(ctx, "GetDesktopSettings");
  if (!r) return base::Fail(r.error());
  return tray::DesktopSettingsInfo{text(*r, "language")};
}

base::Result<tray::DiagnosticsStatusInfo> AppTrayBackend::GetDiagnosticsStatus(const base::Context& ctx) {
  auto r = call(ctx, "GetDiagnosticsStatus");
  if (!r) return base::Fail(r.error());
  return tray::DiagnosticsStatusInfo{flag(*r, "enabled")};
}

base::Result<tray::RecoveryStatusInfo> AppTrayBackend::GetRecoveryStatus(const base::Context& ctx) {
  auto r = call(ctx, "GetRecoveryStatus");
  if (!r) return base::Fail(r.error());
  return tray::RecoveryStatusInfo{flag(*r, "recovering"), flag(*r, "killSwitchBlocking")};
}

void AppTrayBackend::DetachServiceOwner() {
  opts_.app->DetachServiceOwner();
}

bool AppTrayBackend::MarkWindowShown() { return opts_.markWindowShown && opts_.markWindowShown(); }

std::string AppTrayBackend::ErrorKind(const base::Error& err) const {
  const desktop::AppError* e = desktop::AsAppError(err);
  return e ? e->Kind : std::string();
}

}  // namespace tavro::shell
