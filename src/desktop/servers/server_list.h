// The published server-list snapshot, the run of empty answers the list view
// counts, and the path of the list's disk copy ("servers-cache.json").
//
// Lock order: fetchMu_ (listFetchMu) is taken first and held across the list
// view's whole load by design (one load at a time), then the session
// coordinator's lifecycle lock, then mu_ (serversMu) or listMu_ (the list
// state's lock), never both. mu_ and listMu_ are held only for a copy or one
// edit.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "desktop/servers/server_snapshot.h"

namespace tavro::desktop {

struct ServerListOptions {
  base::Clock* clock = &base::SystemClock();  // never null
  std::string cachePath;                      // "servers-cache.json"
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

  // The list view's load lock (listFetchMu), held across its fetches.
  [[nodiscard]] std::unique_lock<std::mutex> LockFetch();

  // The published snapshot, whatever its age and owner (none before the
  // first store).
  std::shared_ptr<const ServerSnapshot> Published();
  // Publishes the snapshot as it is.
  void Publish(std::shared_ptr<const ServerSnapshot> snap);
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
  const ServerListOptions opts_;
  std::mutex fetchMu_;  // listFetchMu
  std::mutex mu_;       // serversMu
  std::shared_ptr<const ServerSnapshot> cache_;  // guarded by mu_
  std::mutex listMu_;
  EmptyAnswers empties_;  // guarded by listMu_
};

}  // namespace tavro::desktop
