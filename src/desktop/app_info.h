// The page's views of the App itself: the product's identity, the current
// connection's record and the debug information a user hands to support.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/connection_state.h"
#include "desktop/records.h"
#include "desktop/stores/active_connection_records.h"
#include "desktop/support_log.h"

namespace tavro::desktop {

// UTC RFC 3339 with whole seconds ("2025-01-31T08:05:09Z"); empty for the
// zero time.
std::string formatTime(const base::Time& t);

// The files the debug information names, all inside the data directory.
struct AppInfoPaths {
  std::string dataDir;
  std::string sessionPath;
  std::string routingPath;
  std::string settingsPath;
  std::string disconnectQueuePath;
  std::string logsDir;
};

struct AppInfoOptions {
  AppInfoPaths paths;
  // The API client's active address, its candidates and capabilities.
  std::function<std::string()> apiBaseURL;
  std::function<std::vector<std::string>()> apiBaseURLs;
  std::function<std::vector<std::string>()> capabilities;
  // The token vault's protection ("keyring", "file", ...).
  std::function<std::string()> tokenProtection;
  // The daemon's connection state and engine version; an error reads as
  // the empty state and no version.
  std::function<base::Result<ConnectionStateValue>(const base::Context&)> connectionState;
  std::function<base::Result<std::string>(const base::Context&)> xrayVersion;
  // The saved desktop settings; an error reads as every switch off.
  std::function<base::Result<DesktopSettingsOutput>()> settings;
  std::function<LogStats()> logStats;
  // How many disconnect reports wait; none when the queue is unreadable.
  std::function<std::optional<int64_t>()> pendingDisconnects;
  std::function<int64_t()> probeRecordCount;
  // The active connection's record; none while disconnected.
  std::function<std::optional<ActiveConnection>()> activeConnection;
};

class AppInfo {
 public:
  explicit AppInfo(AppInfoOptions opts);
  AppInfo(const AppInfo&) = delete;
  AppInfo& operator=(const AppInfo&) = delete;

  // "Zelmar VPN", the version, channel and build, the storage scope
  // ("zelmar.<channel>"), the API address and "linux".
  AppInfoOutput Info() const;
  // The empty record while disconnected.
  CurrentConnectionOutput CurrentConnection() const;
  // The kill switch reads "disabled", "armed" (connected or connecting) or
  // "armed-disconnected".
  DebugInfoOutput DebugInfo(const base::Context& ctx) const;

 private:
  // Fixed at construction; every value is read through the hooks.
  const AppInfoOptions opts_;
};

}  // namespace tavro::desktop
