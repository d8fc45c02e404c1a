/*
 * Keeps a mutex-guarded map from node id to the time of its last failure, which Record writes and
 * IsRecent both reads and prunes.
 */
#include "reachability/failure_memory.h"

namespace tavro::reachability {

FailureMemory::FailureMemory(FailureMemoryOptions opts)
    : clock_(*opts.clock),
      ttl_(opts.ttl > base::Duration::zero() ? opts.ttl : kDefaultFailureTTL) {}

void FailureMemory::Record(const std::string& nodeID) {
  if (nodeID.empty()) return;
  const base::SteadyTime now = clock_.Steady();
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated failure overwrites the old time, so the TTL starts again from the latest one.
  entries_[nodeID] = now;
}

bool FailureMemory::IsRecent(const std::string& nodeID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(nodeID);
  if (it == entries_.end()) return false;
  if (clock_.Steady() - it->second <= ttl_) return true;
  entries_.erase(it);
  return false;
}

void FailureMemory::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

}  // namespace tavro::reachability
