// The current remote configuration of the process: loaded from the cache at
// start, replaced by each successful refresh and written back to the cache.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apirecords/records_config.h"
#include "appconfig/snapshot.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tavro::appconfig {

// Fetches the app-config answer (the configuration service of the API).
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Result<apirecords::AppConfigResponse> FetchAppConfig(const base::Context& ctx, const std::string& build) = 0;
};

// Takes the service's extra API domains (the API client).
class DomainMerger {
 public:
  virtual ~DomainMerger() = default;
  virtual void MergeDomains(const std::vector<apirecords::APIDomain>& domains) = 0;
};

extern const base::Error ErrNoFetcher;  // "config fetcher not configured"

// A refresh: snapshot is meaningful when err is set (the current one, as it
// was before the failed fetch).
struct RefreshOutcome {
  Snapshot snapshot;
  base::Error err;
};

struct ManagerOptions {
  std::shared_ptr<Fetcher> fetcher;  // absent: every refresh fails
  std::shared_ptr<DomainMerger> merger;
  std::string cachePath;  // empty: no cache
  std::string product;
  std::string platform;
  std::string currentVersion;
  std::string build;
  base::Clock* clock = &base::SystemClock();  // never null
};

class Manager {
 public:
  // Loads the cache at cachePath (empty: no cache). A cached snapshot is
  // marked FromCache, its update decision is taken afresh for currentVersion,
  // and its API domains go to the merger.
  explicit Manager(ManagerOptions opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the current snapshot, or the default snapshot without one.
  Snapshot Current() const;
  FeatureFlags Flags() const { return Current().Flags; }

  // Fetches, builds and installs a new snapshot and writes the cache. On
  // failure the current snapshot (unchanged) comes back with the error.
  // Refreshes are single-flight: a call made while one runs waits for it and
  // shares its outcome (or gives up when its own context ends), so answers are
  // installed and cached in the order they were fetched. A refresh that failed
  // because its caller gave up is not shared: the joiners fetch again.
  RefreshOutcome Refresh(const base::Context& ctx);

 private:
  struct Flight {
    bool done = false;
    Snapshot snapshot;
    base::Error err;
    bool leaderGaveUp = false;  // failed once the leading caller's context had ended
  };

  Snapshot defaultSnapshot() const;
  std::optional<Snapshot> loadCache() const;
  void saveCache(const Snapshot& snap) const;
  RefreshOutcome runRefresh(const base::Context& ctx);

  const std::shared_ptr<Fetcher> fetcher_;
  const std::shared_ptr<DomainMerger> merger_;
  const std::string cachePath_;
  const std::string product_;
  const std::string platform_;
  const std::string currentVersion_;
  const std::string build_;
  base::Clock* const clock_;

  mutable std::mutex mu_;  // guards current_ only
  std::optional<Snapshot> current_;

  std::mutex flightMu_;  // guards flight_; never held across the fetch
  std::condition_variable flightDone_;
  std::shared_ptr<Flight> flight_;
};

// The manager the application core holds: the configuration service, the API
// client as domain merger, "app-config.json" in the data folder, product
// "tavro", platform "linux" and the build's version and number.
std::unique_ptr<Manager> NewManager(ManagerOptions opts);

}  // namespace tavro::appconfig
