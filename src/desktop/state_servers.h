// The server list snapshot and the recent servers.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "access/policy.h"
#include "apirecords/records_servers.h"
#include "base/time.h"

namespace tavro::desktop {

// One published server-list snapshot; never changed in place.
struct ServerSnapshot {
  base::Time fetchedAt;  // zero: expired
  api::GroupedServersResponse response;
  access::AccessContext access;
  std::vector<access::Section> sections;
  bool legacy = false;
  std::string selectedShared;
  std::string userID;

  size_t serverCount() const { return response.Servers.size(); }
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
  std::set<std::string> blocked;  // accounts whose file could not be removed
};

}  // namespace tavro::desktop
