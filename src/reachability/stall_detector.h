// Watches the tunnel's cumulative byte counters and says once when data keeps
// going out while nothing comes back for a whole window.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace tavro::reachability {

inline constexpr base::Duration kDefaultStallWindow = std::chrono::seconds(15);

struct StallDetectorOptions {
  base::Duration window{0};  // zero or negative: 15 seconds
};

class StallDetector {
 public:
  explicit StallDetector(StallDetectorOptions opts = {});

  // One sample of the counters at `now`. True exactly once for each run of
  // uplink-without-downlink samples that has lasted at least the window.
  bool Observe(base::SteadyTime now, uint64_t sent, uint64_t received);
  // Back to the initial state; the next sample only sets the baseline.
  void Reset();

 private:
  const base::Duration window_;
  std::mutex mu_;  // guards the rest; held for one operation, calls nothing out
  uint64_t last_sent_ = 0;
  uint64_t last_recv_ = 0;
  std::optional<base::SteadyTime> stall_started_;
  bool reported_ = false;
  bool initialized_ = false;
};

}  // namespace tavro::reachability
