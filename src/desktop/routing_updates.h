// The live routing updates handed to the daemon: the hand-off version, a
// template fallback waiting to be shown, and the result of the last update.
//
// Its lock (routingMu) is a leaf, and it is also the preferences file's own
// lock: the page's load and save of the file run inside WithPreferencesFile,
// the only place the lock is held across a file read or write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/time.h"

namespace tavro::desktop {

struct RoutingUpdatesOptions {
  base::Clock* clock = &base::SystemClock();  // never null
};

// The last routing update the daemon answered.
struct RoutingUpdateRecord {
  std::string result;  // "ok", "failed", or empty before the first
  std::string reason;  // why it failed
  base::Time at;
  std::string digest;  // the preferences it carried
};

class RoutingUpdates {
 public:
  explicit RoutingUpdates(RoutingUpdatesOptions opts);

  // The version of the next hand-off. A non-empty fallback reason is kept
  // for the page's next read.
  uint64_t NextVersion(const std::string& fallback);
  // The daemon's answer to the update of digest.
  void Record(const std::string& digest, bool ok, const std::string& reason);
  // An update of digest is worth handing over again: it differs from the
  // last one, or the last one failed for a reason that passes.
  bool RetryDue(const std::string& digest) const;
  // The fallback reason the page shows: the preferences' own, else the kept
  // one, which is shown once.
  std::string TakeFallback(const std::string& preferencesFallback);
  RoutingUpdateRecord Last() const;

  // Runs fn under routingMu, which guards the preferences file.
  template <class F>
  auto WithPreferencesFile(F&& fn) {
    std::lock_guard lock(mu_);
    return fn();
  }

 private:
  const RoutingUpdatesOptions opts_;
  mutable std::mutex mu_;
  uint64_t version_ = 0;
  std::string fallback_;
  RoutingUpdateRecord last_;
};

}  // namespace tavro::desktop
