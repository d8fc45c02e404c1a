// The removed-service episode: the connection that was live when the tunnel
// service itself went away under it, kept so that recovery could reconnect
// exactly that origin. Only a platform whose service can be removed under a
// running connection creates one; this Linux client never does, so every
// reader sees none. The holder keeps the record's operations for the
// readers' sake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "desktop/stores/active_connection_records.h"

namespace tavro::desktop {

struct RemovedServiceState {
  bool started = false;
  bool failed = false;
  bool stopped = false;
  base::Duration remaining{0};
};

struct RemovedServiceEpisode {
  ActiveConnection connection;
  uint64_t epoch = 0;
  uint64_t generation = 0;
  RemovedServiceState state;
};

class RemovedServiceEpisodes {
 public:
  // The stored episode; none on Linux.
  std::shared_ptr<const RemovedServiceEpisode> Current() const;
  // Stores a new episode (the lifecycle of Linux never calls this).
  std::shared_ptr<const RemovedServiceEpisode> Remember(uint64_t epoch, uint64_t generation,
                                                        const ActiveConnection& connection);
  // Applies change when the episode is still the stored one.
  bool Update(const std::shared_ptr<const RemovedServiceEpisode>& episode,
              const std::function<void(RemovedServiceState&)>& change);
  // Removes the stored episode when it is the given one (any when none is
  // given); false when another episode is stored.
  bool Clear(const std::shared_ptr<const RemovedServiceEpisode>& episode);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<RemovedServiceEpisode> episode_;
};

}  // namespace tavro::desktop
