// What the connection's health code remembers between calls: the last
// probes of the connect road (for the debug information and export), the
// nodes that failed recently, and the stall detector over the tunnel's byte
// counters.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "reachability/failure_memory.h"
#include "reachability/stall_detector.h"

namespace tavro::desktop {

// One probe of the connect road as the probe journal keeps it.
struct ProbeRecord {
  base::Time at;
  std::string nodeId;
  std::string nodeName;
  std::string networkType;  // omitted when empty
  json::Value result;       // the probe result record
  std::string verdict;      // "pass" or "fail"

  json::Value ToJson() const;
  static base::Error FromJson(const json::Value& v, ProbeRecord& out);
};

// The newest 20 probe records.
class ProbeJournal {
 public:
  static constexpr size_t kMaxRecords = 20;
  void Add(ProbeRecord r);
  // A copy, oldest first.
  std::vector<ProbeRecord> Records() const;

 private:
  mutable std::mutex mu_;  // a leaf, held for one operation
  std::deque<ProbeRecord> records_;
};

// Nodes that failed recently (candidate lists skip them for 10 minutes).
class FailureMemory : public reachability::FailureMemory {
 public:
  using reachability::FailureMemory::FailureMemory;
};
// Sent-but-not-received stall detection over the tunnel's byte counters.
class StallDetector : public reachability::StallDetector {
 public:
  using reachability::StallDetector::StallDetector;
};

}  // namespace tavro::desktop
