// The routing choice of the page and the live routing updates handed to the
// daemon: the preferences' load and save, the routing report (to the page and
// the journal), the hand-off version, a template fallback waiting to be
// shown, and the result of the last update.
//
// Its lock (routingMu) is a leaf, and it is also the preferences file's own
// lock: the page's save loads and writes the file inside it, the only place
// the lock is held across a file read or write. No daemon call is made under
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "config/preparer.h"
#include "desktop/routing_state.h"
#include "ipc/records.h"
#include "logging/journal.h"
#include "routing/manager.h"

namespace tavro::desktop {

struct RoutingUpdatesOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  // The preferences file ("routing-preferences.json"); absent: unreadable.
  std::function<base::Result<routing::RoutingPreferences>(const base::Context&)> loadPreferences;
  std::function<base::Error(const base::Context&, const routing::RoutingPreferences&)> savePreferences;
  // The stored preferences with the chosen template's rules resolved.
  std::function<base::Result<routing::RoutingPreferences>(const base::Context&)> resolvePreferences;
  // The remote configuration turns routing on; absent: off.
  std::function<bool()> routingEnabled;
  // The routing a connected tunnel should carry now (the preparer's choice).
  std::function<base::Result<config::RoutingChoice>(const base::Context&)> candidate;
  // The daemon's status and its live routing update.
  std::function<base::Result<ipc::StatusResult>(const base::Context&)> status;
  std::function<base::Result<ipc::RoutingUpdateResult>(const base::Context&, const ipc::UpdateRoutingParams&)> update;
  // The page's form of a failure; absent: the failure as it is.
  std::function<base::Error(const base::Error&)> wrapError;
  // The "setting_change" analytics event.
  std::function<void(const std::string& event, const json::Value& properties)> trackEvent;
  // The journal's "routing_state" record; absent: not journaled.
  std::function<void(const logging::Record&)> recordDiagnostic;
};

// The last routing update the daemon answered.
struct RoutingUpdateRecord {
  std::string result;  // "ok", "failed", or empty before the first
  std::string reason;  // why it failed
  base::Time at;
  std::string digest;  // the preferences it carried
};

class RoutingUpdates {
 public:
  explicit RoutingUpdates(RoutingUpdatesOptions opts);
  RoutingUpdates(const RoutingUpdates&) = delete;
  RoutingUpdates& operator=(const RoutingUpdates&) = delete;

  // ---- The page's routing preferences.
  // The stored choice (resolved when it is "rules" and routing is on); a
  // connected tunnel whose routing differs gets it again when a retry is due.
  base::Result<RoutingPreferencesOutput> Get(const base::Context& ctx);
  // Saves the choice (a blank template keeps the stored one; an unknown mode
  // is refused), applies it to a connected tunnel and reports it.
  base::Result<RoutingPreferencesOutput> Save(const base::Context& ctx, const SaveRoutingPreferencesInput& in);
  // Reports (and journals) the routing state; triggers "read",
  // "selection_changed", "connection_established", "foreground".
  RoutingPreferencesOutput Output(const base::Context& ctx, const std::string& trigger,
                                  const routing::RoutingPreferences& prefs);
  // Output for the stored preferences; nothing when they cannot be read.
  void ReportStored(const base::Context& ctx, const std::string& trigger);

  // ---- Hand-offs to the daemon.
  // A new version and request id for each hand-off.
  ipc::RoutingSelection Selection(const routing::RoutingPreferences& prefs);
  // Applies the current choice to a connected tunnel; never fails its caller.
  void ApplyToConnection(const base::Context& ctx, const ipc::StatusResult& status);

  // ---- The record of the updates.
  // The version of the next hand-off. A non-empty fallback reason is kept
  // for the page's next read.
  uint64_t NextVersion(const std::string& fallback);
  // The daemon's answer to the update of digest.
  void Record(const std::string& digest, bool ok, const std::string& reason);
  // An update of digest is worth handing over again: it differs from the
  // last one, or the last one failed for a reason that passes.
  bool RetryDue(const std::string& digest) const;
  // The fallback reason the page shows: the preferences' own, else the kept
  // one, which is shown once.
  std::string TakeFallback(const std::string& preferencesFallback);
  RoutingUpdateRecord Last() const;

 private:
  bool enabled() const;
  base::Error wrap(const base::Error& err) const;
  base::Result<routing::RoutingPreferences> saveLocked(const base::Context& ctx, const SaveRoutingPreferencesInput& in);
  bool retryDueFor(const ipc::StatusResult& status, const routing::RoutingPreferences& effective) const;
  void pendingReason(const base::Context& ctx, const routing::RoutingPreferences& effective,
                     RoutingPreferencesOutput& out) const;
  void logState(const std::string& trigger, const RoutingPreferencesOutput& out) const;

  const RoutingUpdatesOptions opts_;
  mutable std::mutex mu_;  // routingMu
  uint64_t version_ = 0;
  std::string fallback_;
  RoutingUpdateRecord last_;
};

}  // namespace tavro::desktop
