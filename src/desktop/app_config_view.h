// The remote configuration as the page sees it: the first read of a process
// refreshes it from the service, later reads answer the current snapshot; a
// refresh hands what the new snapshot changes to the other concerns; the
// foreground call refreshes what the window shows when it comes forward.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "appconfig/manager.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "desktop/records_account.h"
#include "desktop/records_config.h"
#include "ipc/records.h"

namespace tavro::desktop {

// The page's record of a snapshot; refreshErr (when set) becomes its error.
AppConfigOutput appConfigOutput(const appconfig::Snapshot& s, const base::Error& refreshErr);

struct AppConfigViewOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The configuration manager's current snapshot; none without a manager.
  std::function<std::optional<appconfig::Snapshot>()> current;
  // The manager's refresh; absent: the current snapshot, unchanged.
  std::function<appconfig::RefreshOutcome(const base::Context&)> refresh;
  // The session generation; a fetched snapshot is applied to the session's
  // concerns only while it has not changed.
  std::function<uint64_t()> generation;
  // A failed refresh (after its diagnostic line).
  std::function<void(const base::Error&)> refreshFailed;
  // A diagnostic line.
  std::function<void(const std::string&)> log;
  // A fetched snapshot for the session's concerns (diagnostics, reporting).
  std::function<void(const appconfig::Snapshot&, uint64_t generation)> applySessionConfig;
  // The flags of every fetched snapshot (capabilities, then side effects).
  std::function<void(const appconfig::FeatureFlags&)> applyFlags;

  // The foreground call's parts: the analytics event, the unread count (none
  // when signed out or when the read failed), the routing re-check, the
  // session state and the waiting checkout's status (none without one).
  std::function<void(const std::string& event, const json::Value& properties)> track;
  std::function<std::optional<int64_t>(const base::Context&)> unreadCount;
  std::function<void(const base::Context&)> foregroundRouting;
  std::function<SessionStateOutput()> sessionState;
  std::function<std::optional<json::Value>()> checkoutStatus;
};

class AppConfigView {
 public:
  // A foreground call within this long of the last refresh answers the
  // current snapshot.
  static constexpr base::Duration kForegroundRefreshAge = std::chrono::seconds(60);

  explicit AppConfigView(AppConfigViewOptions opts);
  AppConfigView(const AppConfigView&) = delete;
  AppConfigView& operator=(const AppConfigView&) = delete;

  // The current snapshot; the first call of the process refreshes.
  AppConfigOutput Get(const base::Context& ctx);
  // Never fails: a failed refresh answers the current snapshot with the error.
  AppConfigOutput Refresh(const base::Context& ctx);
  // Never fails.
  ForegroundOutput Foreground(const base::Context& ctx);

  // The daemon's keep-connected switch with the current wake-refresh flag
  // (on without a manager).
  ipc::SetKeepConnectedParams KeepConnectedParams(bool enabled) const;
  // "forced_update" or "maintenance" while the snapshot blocks connecting;
  // no error otherwise.
  base::Error ConnectionBlocked() const;

 private:
  appconfig::Snapshot current() const;
  void applyFetched(const appconfig::Snapshot& snap, uint64_t generation);

  const AppConfigViewOptions opts_;
  mutable std::mutex mu_;  // a leaf: guards lastRefresh_
  base::Time lastRefresh_;
};

}  // namespace tavro::desktop
