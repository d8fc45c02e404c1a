// The automatic-switch episode: the span between a recovery switch taking a
// stalled connection down and the service confirming the old connection's
// end. It remembers the old connection, the stall's start and the report
// still waiting for confirmation, outlives a switch that parks for the
// network, and records the switch's outcome exactly once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apirecords/records_reports.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/recovery/keep_connected.h"
#include "desktop/stores/active_connection_records.h"

namespace tavro::desktop {

// The error waits for the device network: the interface's "network" error
// with code "N1" or "N2", or (not being one) a network failure "N1"/"N2".
bool AwaitingNetwork(const base::Error& err);

struct AutoSwitchOptions {
  base::Clock* clock = &base::SystemClock();
  // Sends the report until the service confirms it or ctx ends.
  std::function<base::Error(const base::Context&, const apirecords::DisconnectRequest&)> settleDisconnect;
  // A connect through the automatic-selection pool (source "auto_reconnect"),
  // marked as an automatic switch.
  std::function<base::Error(const base::Context&, const std::string& pool)> connectAutoPool;
  // The report was dropped as a replaced guest's.
  std::function<bool(const std::string& eventID)> guestDisconnectDiscarded;
  std::function<std::optional<ActiveConnection>()> activeConnection;
  // Closes the stall episode and ends a ladder run as connected; the run's
  // method, none without a run.
  std::function<std::optional<std::string>()> concludeRecovered;
  // Parks the connection's node and pool for the network watcher.
  std::function<void(const ActiveConnection&)> parkForNetwork;
  StabilityEventHook recordStability;
  StabilityEventHook trackStability;
  std::function<std::string()> networkType;
  std::function<void(const std::string&)> supportLog;
};

class AutoSwitchEpisodes {
 public:
  explicit AutoSwitchEpisodes(AutoSwitchOptions opts);

  // A new episode, replacing any earlier one.
  void Begin(const base::Time& since, std::optional<apirecords::DisconnectRequest> report, const ActiveConnection& old);
  bool Pending();
  void Drop();
  // The service confirmed the pending report.
  void ClearPendingReport();
  // The pending report, if any.
  std::optional<apirecords::DisconnectRequest> PendingReport();
  // Marks the pending report as a replaced guest's, dropped.
  void DiscardReport();

  // Confirms the old disconnect, then connects through the pool.
  base::Error Run(const base::Context& ctx, const std::string& pool);
  // Confirms the old disconnect before a manual stall switch; the episode is
  // dropped either way. False when it could not be confirmed.
  bool SettleManual(const base::Context& ctx, const std::optional<ActiveConnection>& old,
                    const std::optional<apirecords::DisconnectRequest>& report);
  // Parks the switch until the network comes back.
  void AwaitNetwork(const ActiveConnection& connection);
  // Records the episode's outcome once; false when nothing was recorded.
  bool Finish(const base::Error& err);

 private:
  struct Episode {
    ActiveConnection old;
    base::Time since;
    std::optional<apirecords::DisconnectRequest> disconnect;
    bool disconnectDiscarded = false;
    bool finishing = false;
  };
  base::Time now() const;

  AutoSwitchOptions opts_;
  std::mutex mu_;  // a leaf
  std::shared_ptr<Episode> episode_;
};

}  // namespace tavro::desktop
