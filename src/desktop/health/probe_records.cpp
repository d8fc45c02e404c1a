// The newest probe records, kept for the debug export and summary.
#include "desktop/health/probe_records.h"

namespace tavro::desktop {

json::Value ProbeRecord::ToJson() const {
  json::Value v = json::Value::object();
  // The key is present even for a zero time, which is written as the first instant of year 1.
  v["at"] = at.IsZero() ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339Nano(at);
  v["nodeId"] = nodeId;
  v["nodeName"] = nodeName;
  if (!networkType.empty()) v["networkType"] = networkType;
  v["result"] = result;
  v["verdict"] = verdict;
  return v;
}

// Lenient, unlike PendingObservation::FromJson: only a value that is not an object fails. A
// missing or mistyped field, or a time that does not parse, leaves what out already held, so pass
// a fresh record.
base::Error ProbeRecord::FromJson(const json::Value& v, ProbeRecord& out) {
  if (!v.is_object()) return json::TypeError(v, "object");
  auto text = [&](const char* key, std::string& dst) {
    if (const json::Value* m = json::FindMember(v, key); m && m->is_string()) dst = m->get<std::string>();
  };
  std::string at;
  text("at", at);
  if (!at.empty()) {
    if (auto t = base::ParseRFC3339(at)) out.at = *t;
  }
  text("nodeId", out.nodeId);
  text("nodeName", out.nodeName);
  text("networkType", out.networkType);
  text("verdict", out.verdict);
  if (const json::Value* m = json::FindMember(v, "result")) out.result = *m;
  return {};
}

void ProbeJournal::Add(ProbeRecord r) {
  std::lock_guard lock(mu_);
  // Added first and trimmed after: with 20 records kept, the 21st goes in at the back and the
  // oldest leaves at the front.
  records_.push_back(std::move(r));
  while (records_.size() > kMaxRecords) records_.pop_front();
}

std::vector<ProbeRecord> ProbeJournal::Records() const {
  std::lock_guard lock(mu_);
  return {records_.begin(), records_.end()};
}

}  // namespace tavro::desktop
