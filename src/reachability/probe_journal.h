// The last reachability probes of the connect road, for the debug information
// and the debug-log export.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "reachability/prober.h"

namespace tavro::reachability {

enum class Verdict { kPass, kFail };
std::string_view VerdictText(Verdict v);  // "pass", "fail"

struct ProbeRecord {
  base::Time at;             // when the probe ended
  std::string node_id;
  std::string node_name;
  std::string network_type;  // omitted when empty
  reachability::Result result;
  Verdict verdict = Verdict::kFail;

  json::Value ToJson() const;
};

inline constexpr size_t kProbeJournalSize = 20;

class ProbeJournal {
 public:
  // Appends and keeps only the newest 20.
  void Add(ProbeRecord r);
  // A copy, oldest first.
  std::vector<ProbeRecord> Records() const;

 private:
  mutable std::mutex mu_;  // guards records_; held for one operation, calls nothing out
  std::deque<ProbeRecord> records_;
};

}  // namespace tavro::reachability
