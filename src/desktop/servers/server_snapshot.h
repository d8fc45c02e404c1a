// One published server-list snapshot.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "access/policy.h"
#include "apirecords/records_servers.h"
#include "base/time.h"

namespace tavro::desktop {

// Never changed in place: a change publishes a copy.
struct ServerSnapshot {
  base::Time fetchedAt;  // zero: expired
  apirecords::GroupedServersResponse response;
  access::AccessContext access;
  std::vector<access::Section> sections;
  bool legacy = false;
  std::string selectedShared;
  std::string userID;

  size_t serverCount() const { return response.Servers.size(); }
};

}  // namespace tavro::desktop
