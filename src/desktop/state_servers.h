// The server list snapshot and the recent servers.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "apirecords/records_servers.h"
#include "base/time.h"

namespace tavro::desktop {

// One published server-list snapshot; never changed in place (the server
// list concern adds the access context and the sections).
struct ServerSnapshot {
  base::Time fetchedAt;  // zero: expired
  api::GroupedServersResponse response;
  bool legacy = false;
  std::string selectedShared;
  std::string userID;
};

struct ServerListState {
  // listFetchMu, then the session coordinator's lifecycle lock, then mu (or
  // the list state's lock), never both.
  std::mutex fetchMu;
  std::mutex mu;  // serversMu
  std::shared_ptr<const ServerSnapshot> cache;  // guarded by mu
  struct ListState {
    std::mutex mu;
    int emptyCount = 0;
    bool lastEmpty = false;
  } list;
};

struct RecentServersState {
  std::mutex mu;  // recentMu
  std::string account;
  bool blocked = false;
};

}  // namespace tavro::desktop
