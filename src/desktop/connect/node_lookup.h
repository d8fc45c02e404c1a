// The node a connect asked for, found on the server snapshot it runs on.
#pragma once

#include <memory>

#include "base/error.h"
#include "desktop/servers/server_snapshot.h"

namespace tavro::desktop {

struct NodeOnSnapshot {
  std::shared_ptr<const ServerSnapshot> snap;  // never null
  const apirecords::GroupedServer* server = nullptr;  // on snap, never null
  // The failed refresh of the list when an earlier snapshot stood in.
  base::Error fetchErr;
};

}  // namespace tavro::desktop
