/*
 * Compares each counter sample with the one before under the mutex, opens a run at the first
 * uplink-only sample, and lets a single alarm through per run until downlink or idle uplink rearms
 * it.
 */
#include "reachability/stall_detector.h"

namespace tavro::reachability {

StallDetector::StallDetector(StallDetectorOptions opts)
    : window_(opts.window > base::Duration::zero() ? opts.window : kDefaultStallWindow) {}

bool StallDetector::Observe(base::SteadyTime now, uint64_t sent, uint64_t received) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!initialized_) {
    initialized_ = true;
    last_sent_ = sent;
    last_recv_ = received;
    return false;
  }
  const uint64_t prevSent = last_sent_;
  const uint64_t prevRecv = last_recv_;
  last_sent_ = sent;
  last_recv_ = received;
  // Any downlink, or no uplink (counters that went back included), ends a run.
  if (received > prevRecv || sent <= prevSent) {
    stall_started_.reset();
    reported_ = false;
    return false;
  }
  if (!stall_started_) {
    stall_started_ = now;
    return false;
  }
  if (reported_) return false;
  // The run is timed from its first uplink-only sample: with 15 seconds, such samples at 0, 10 and
  // 16 seconds give false, false, true.
  if (now - *stall_started_ >= window_) {
    reported_ = true;
    return true;
  }
  return false;
}

void StallDetector::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  last_sent_ = 0;
  last_recv_ = 0;
  stall_started_.reset();
  reported_ = false;
  initialized_ = false;
}

}  // namespace tavro::reachability
