// Where App meets concerns that are not built yet: each seam below is the
// least default (a no-op, "none", the direct daemon call) with one comment
// line naming the concern that replaces it. A concern that lands deletes its
// seam here and defines the operation in its own file; the declaration stays
// in its section of app.h.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "desktop/app.h"
#include "reachability/failure_memory.h"
#include "reachability/stall_detector.h"

namespace tavro::desktop {

// ---- Commerce ----

// A funnel with a pending flush timer. Filled by: commerce and engagement.
class Funnel {
 public:
  virtual ~Funnel() = default;
  virtual void stop() = 0;
};

// ---- Connection health ----

// One probe of the reachability prober as the probe journal keeps it.
// Filled by: connection health (the prober writes these).
struct ProbeRecord {
  base::Time at;
  std::string nodeId;
  std::string nodeName;
  std::string networkType;
  json::Value result;  // the probe result record
  std::string verdict;  // "pass" or "fail"

  json::Value ToJson() const;
  static base::Error FromJson(const json::Value& v, ProbeRecord& out);
};

// The newest 20 probe records.
class ProbeJournal {
 public:
  static constexpr size_t kMaxRecords = 20;
  void Add(ProbeRecord r);
  std::vector<ProbeRecord> Records() const;

 private:
  mutable std::mutex mu_;
  std::deque<ProbeRecord> records_;
};

// Nodes that failed recently (the connect sequence records its failed
// candidates). Filled by: connection health.
class FailureMemory : public reachability::FailureMemory {
 public:
  using reachability::FailureMemory::FailureMemory;
};
// Sent-but-not-received stall detection over the tunnel's byte counters.
class StallDetector : public reachability::StallDetector {
 public:
  using reachability::StallDetector::StallDetector;
};

// ---- Default operations of App (declared in their sections of app.h) ----

// Filled by: connection health (the recovery ladder).
inline uint64_t App::ladderBegin(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, const std::string&) {
  return 0;
}
// Filled by: connection health (the recovery ladder's snapshot).
inline bool App::ladderRunActive() { return false; }
// Filled by: connection health (the recovery ladder).
inline std::string App::ladderLevelForStall(const ActiveConnection& record) {
  auto s = loadDesktopSettings();
  return record.AutoPool.empty() || (s && s->KillSwitchEnabled) ? "S0" : "S2";
}
// Filled by: connection health (the Linux source never knows the type).
inline std::string App::currentNetworkType() { return "unknown"; }
// Filled by: connection health (network-state changes).
inline void App::watchNetwork(const base::Context&) {}
// Filled by: connection health (the 1-second ladder watchdog).
inline void App::watchLadder(const base::Context&) {}
// Filled by: connection health (the 500 ms wall-clock jump check).
inline void App::watchClock(const base::Context&) {}
// Filled by: connection health (a line for network-status failures only).
inline void App::logNetworkFailure(const base::Error& err) {
  if (networkstatus::AsFailure(err)) writeSupportLog("network failure: " + err.Text());
}
// Filled by: connection health (the recovery ladder).
inline void App::ladderEndIntent(const std::string&) {}

// Filled by: commerce and engagement (the first-connect funnel's outbox).
inline void App::funnelFlushAsync() {}
// Filled by: commerce and engagement (the paywall funnel's outbox).
inline void App::paywallFlushAsync() {}

}  // namespace tavro::desktop
