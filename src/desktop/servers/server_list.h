// The server list: the published snapshot, its disk copy
// ("servers-cache.json"), the run of empty answers, the list view's loads and
// the display-ready list the page and the tray read.
//
// Lock order: fetchMu_ (listFetchMu) is taken first and held across the list
// view's whole load by design (one load at a time), then the session
// coordinator's lifecycle lock (inside the refresh hook), then mu_
// (serversMu) or listMu_ (the list state's lock), never both. mu_ and listMu_
// are held only for a copy or one edit, and no hook is called under them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apirecords/records_servers.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/connect/run_records.h"
#include "desktop/records_servers.h"
#include "desktop/servers/server_snapshot.h"

namespace tavro::desktop {

struct ServerListOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  std::string cachePath;                      // "servers-cache.json"
  // The product the disk copy belongs to (the channel is this build's own).
  std::string product;
  // The pause before the list view's second and third try.
  base::Duration retryPause = std::chrono::seconds(3);
  // The signed-in account's user id (empty: none); absent: none.
  std::function<std::string()> userID;
  // The remote configuration lets free shared nodes be listed.
  std::function<bool()> freeSharedEnabled;
  // A fetched answer carried the account's network access.
  std::function<void(const apirecords::NetworkAccess&)> networkAccess;
  // A fresh snapshot (a forced fetch) for the list view's load.
  std::function<base::Result<std::shared_ptr<const ServerSnapshot>>(const base::Context&)> refresh;
  // The connection mode shown with the list, and whether automatic selection
  // is usable on a snapshot.
  std::function<ConnectionModeOutput()> connectionMode;
  std::function<bool(const ServerSnapshot&)> autoAvailable;
  // The page's form of a failure; absent: the failure as it is.
  std::function<base::Error(const base::Error&)> wrapError;
  // The support log (an unreadable disk copy).
  std::function<void(const std::string&)> supportLog;
};

// How many answers in a row were empty, and whether the last one was.
struct EmptyAnswers {
  int count = 0;
  bool last = false;
};

class ServerList {
 public:
  explicit ServerList(ServerListOptions opts);
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;

  // ---- The page's reads.
  // The list view's load: a young list of the same account as it is, else a
  // fetch (retried when asked), with empty answers confirmed twice and the
  // cached or disk copy when the fetch fails.
  base::Result<ServerListOutput> LoadView(const base::Context& ctx, bool force, bool retry);
  // The published list as it is, else the disk copy (marked stale), else an
  // empty list. Never fetches.
  ServerListOutput Cached();
  // The display-ready list of a snapshot. The connection mode hook takes
  // autoMu and serversMu briefly: never call it with serversMu held.
  ServerListOutput Output(const ServerSnapshot& snap);
  static QuickConnectOutput QuickConnectOf(const ServerSnapshot& snap);

  // ---- The snapshot.
  // The list view's load lock (listFetchMu), held across its fetches.
  [[nodiscard]] std::unique_lock<std::mutex> LockFetch();
  // The published snapshot, whatever its age and owner (none before the
  // first store).
  std::shared_ptr<const ServerSnapshot> Published();
  // Publishes the snapshot as it is.
  void Publish(std::shared_ptr<const ServerSnapshot> snap);
  // A fetched answer of the signed-in account, made a snapshot (legacy
  // groups flattened, sections built), stored over the published one and,
  // when it lists servers, written to the disk copy. What readers should use.
  std::shared_ptr<const ServerSnapshot> StoreAnswer(const apirecords::GroupedServersResponse& response);
  // A fetched snapshot: one with servers is published (keeping previous's
  // shared selection while free shared nodes are on and it is still listed)
  // and ends a run of empty answers; an empty one counts in the run and is
  // published only when previous had no servers. What readers should use.
  std::shared_ptr<const ServerSnapshot> Store(std::shared_ptr<ServerSnapshot> snap,
                                              const std::shared_ptr<const ServerSnapshot>& previous,
                                              bool freeSharedEnabled);
  EmptyAnswers Empties();
  // The snapshot was fetched less than age ago (an expired one never was).
  bool YoungerThan(const ServerSnapshot& snap, base::Duration age) const;
  // Fetched less than age ago for the signed-in account.
  bool Reusable(const ServerSnapshot& snap, base::Duration age) const;

  // The shared selection follows the node when it is a free shared one.
  void SelectNode(const std::string& nodeID);
  // Forgets the snapshot, the disk copy and the run of empty answers.
  void Clear();
  // The next reader fetches again.
  void Expire();
  // Free shared nodes are off: no shared selection, sections rebuilt.
  void DropSharedSelection();

  const std::string& CachePath() const { return opts_.cachePath; }

 private:
  std::string userID() const;
  base::Error wrap(const base::Error& err) const;
  base::Result<std::shared_ptr<const ServerSnapshot>> fetchForView(const base::Context& ctx, bool retry);
  ServerListOutput viewOfFetched(const ServerSnapshot& got);
  std::optional<ServerListOutput> cachedOrDisk(const std::shared_ptr<const ServerSnapshot>& snap);
  std::optional<ServerListOutput> readDiskCopy();
  void writeDiskCopy(const ServerSnapshot& snap);

  const ServerListOptions opts_;
  std::mutex fetchMu_;  // listFetchMu
  std::mutex mu_;       // serversMu
  std::shared_ptr<const ServerSnapshot> cache_;  // guarded by mu_
  std::mutex listMu_;
  EmptyAnswers empties_;  // guarded by listMu_
};

}  // namespace tavro::desktop
