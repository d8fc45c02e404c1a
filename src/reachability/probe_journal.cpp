/*
 * Keeps a bounded, mutex-guarded queue of probe records and turns single records into JSON; Add
 * drops from the front, so the queue stays in insertion order.
 */
#include "reachability/probe_journal.h"

namespace tavro::reachability {

std::string_view VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kPass:
      return "pass";
    case Verdict::kFail:
      return "fail";
  }
  // Reached only by a value outside the enumerators, which then reads as a failure.
  return "fail";
}

json::Value ProbeRecord::ToJson() const {
  json::Value v = json::Value::object();
  v["at"] = base::FormatRFC3339Nano(at);
  v["nodeId"] = node_id;
  v["nodeName"] = node_name;
  if (!network_type.empty()) v["networkType"] = network_type;
  v["result"] = result.ToJson();
  v["verdict"] = std::string(VerdictText(verdict));
  return v;
}

void ProbeJournal::Add(ProbeRecord r) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(r));
  while (records_.size() > kProbeJournalSize) records_.pop_front();
}

std::vector<ProbeRecord> ProbeJournal::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy is built while the lock is still held.
  return {records_.begin(), records_.end()};
}

}  // namespace tavro::reachability
