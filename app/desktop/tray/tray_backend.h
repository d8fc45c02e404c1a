// What the tray and the quit flow need of the application: the few App
// methods they call, with plain records holding only the members they read.
// The entry wires an adapter over App; tests use a fake.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace tavro::tray {

// ConnectionModeOutput.
struct ConnectionModeInfo {
  std::string mode;  // "auto" or "manual"
  std::string nodeId;
  bool autoSelectAvailable = false;
};

// ConnectProgressOutput (the members the route label reads).
struct ConnectProgressInfo {
  bool autoSelect = false;
  std::string phase;
};

// CurrentConnectionOutput.
struct CurrentConnectionInfo {
  bool autoSelect = false;
  std::string nodeId;
  std::string name;
  std::string country;
  std::string countryCode;
  std::string city;
};

struct ServerAccessInfo {
  bool allowed = false;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("allowed", &ServerAccessInfo::allowed)); }
};

// ServerOutput: what a server item of the node sub-menu shows.
struct ServerInfo {
  std::string id;
  std::string name;
  bool locked = false;
  ServerAccessInfo access;
  // What the item shows when the name is blank.
  std::string city;
  std::string country;
  std::string countryCode;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &ServerInfo::id), json::F("name", &ServerInfo::name),
                           json::F("city", &ServerInfo::city), json::F("country", &ServerInfo::country),
                           json::F("countryCode", &ServerInfo::countryCode), json::F("locked", &ServerInfo::locked),
                           json::F("access", &ServerInfo::access));
  }
};

struct ServerSectionInfo {
  std::string key;
  std::vector<ServerInfo> servers;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("key", &ServerSectionInfo::key), json::F("servers", &ServerSectionInfo::servers));
  }
};

// ServerListOutput (the members the node sub-menu shows).
struct ServerListInfo {
  std::string connectionMode;
  std::string selectedNodeId;
  bool autoSelectAvailable = false;
  std::vector<ServerSectionInfo> sections;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("connectionMode", &ServerListInfo::connectionMode),
                           json::F("selectedNodeId", &ServerListInfo::selectedNodeId),
                           json::F("autoSelectAvailable", &ServerListInfo::autoSelectAvailable),
                           json::F("sections", &ServerListInfo::sections));
  }
};

// RecentServerOutput (the members the recent entries show and use).
struct RecentServerInfo {
  std::string key;
  std::string nodeId;
  std::string name;
  std::string countryCode;
  bool shared = false;
  bool locked = false;
  bool offline = false;
  bool connected = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("key", &RecentServerInfo::key), json::F("nodeId", &RecentServerInfo::nodeId),
                           json::F("name", &RecentServerInfo::name),
                           json::F("countryCode", &RecentServerInfo::countryCode),
                           json::F("shared", &RecentServerInfo::shared), json::F("locked", &RecentServerInfo::locked),
                           json::F("offline", &RecentServerInfo::offline),
                           json::F("connected", &RecentServerInfo::connected));
  }
};

// DesktopSettingsOutput: only the interface language.
struct DesktopSettingsInfo {
  std::string language;
};

// DiagnosticsStatusOutput: only whether diagnostics upload is offered.
struct DiagnosticsStatusInfo {
  bool enabled = false;
};

// RecoveryStatusOutput: the two members the tray and the quit flow read.
struct RecoveryStatusInfo {
  bool recovering = false;
  bool killSwitchBlocking = false;
};

// StopTunnelOutput.
struct StopTunnelInfo {
  std::string status;
  std::string reportError;
};

// ConnectResultOutput.
struct ConnectResultInfo {
  std::string status;
  std::string nodeId;
};

// The payload an adapter attaches to a failed call so that the tray can read
// the application error's kind ("access_denied", "node_not_found", ...).
struct AppErrorKind {
  std::string kind;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;

  // "connected", "connecting", "disconnecting", "disconnected", "failed", ...
  virtual base::Result<std::string> GetConnectionState(const base::Context& ctx) = 0;
  virtual base::Result<ConnectionModeInfo> GetConnectionMode(const base::Context& ctx) = 0;
  virtual base::Result<ConnectProgressInfo> GetConnectProgress(const base::Context& ctx) = 0;
  virtual base::Result<CurrentConnectionInfo> GetCurrentConnection(const base::Context& ctx) = 0;
  virtual base::Result<ServerListInfo> GetCachedServers(const base::Context& ctx) = 0;
  // mode "auto" (no node) or "manual" with a node.
  virtual base::Error SetConnectionMode(const base::Context& ctx, const std::string& mode,
                                        const std::string& nodeId) = 0;
  virtual base::Result<ConnectResultInfo> ConnectAuto(const base::Context& ctx, const std::string& source) = 0;
  virtual base::Result<StopTunnelInfo> StopTunnel(const base::Context& ctx, const std::string& reason) = 0;
  virtual base::Result<std::vector<RecentServerInfo>> GetRecentServers(const base::Context& ctx) = 0;
  virtual base::Result<ConnectResultInfo> ConnectRecentServer(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Error ClearRecentServers(const base::Context& ctx) = 0;
  virtual base::Result<DesktopSettingsInfo> GetDesktopSettings(const base::Context& ctx) = 0;
  virtual base::Result<DiagnosticsStatusInfo> GetDiagnosticsStatus(const base::Context& ctx) = 0;
  virtual base::Result<RecoveryStatusInfo> GetRecoveryStatus(const base::Context& ctx) = 0;
  // DetachServiceOwner: "DetachOwner" to the daemon under its own 3-second
  // deadline; the outcome is ignored.
  virtual void DetachServiceOwner() = 0;
  // MarkWindowShown of the launch state: true only the first time.
  virtual bool MarkWindowShown() = 0;

  // The application error's kind of a failed call; empty when the error is
  // not an application error. The default reads an AppErrorKind payload.
  virtual std::string ErrorKind(const base::Error& err) const {
    const AppErrorKind* k = base::As<AppErrorKind>(err);
    return k ? k->kind : std::string();
  }
};

}  // namespace tavro::tray
