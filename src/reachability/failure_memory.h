// Nodes that failed recently, so that candidate selection skips them for a
// while. Ages run on the monotonic clock: a wall-clock change neither ages nor
// refreshes an entry.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace tavro::reachability {

inline constexpr base::Duration kDefaultFailureTTL = std::chrono::minutes(10);

struct FailureMemoryOptions {
  base::Duration ttl{0};         // zero or negative: 10 minutes
  base::Clock* clock = &base::SystemClock();  // never null
};

class FailureMemory {
 public:
  explicit FailureMemory(FailureMemoryOptions opts = {});

  // Remembers the node as failed now; an empty id is ignored.
  void Record(const std::string& nodeID);
  // Whether the node failed at most TTL ago (boundary included). An older
  // entry is forgotten here.
  bool IsRecent(const std::string& nodeID);
  void Clear();

 private:
  base::Clock& clock_;
  const base::Duration ttl_;
  std::mutex mu_;  // guards entries_; held for one operation, calls nothing out
  std::map<std::string, base::SteadyTime> entries_;
};

}  // namespace tavro::reachability
