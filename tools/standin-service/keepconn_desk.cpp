#include "keepconn_desk.h"

#include "data_set.h"

namespace tavro::standin {

void NodeMoveDesk::Move(const std::string& nodeID, const std::string& name, const std::string& countryCode,
                        const std::string& city, const std::string& host, int after) {
  {
    std::lock_guard lock(state_->mu);
    state_->reads[nodeID] = 0;
  }
  const std::string body = VlessNodeRecord(nodeID, name, countryCode, city, host, 0).dump();
  service_.Respond("GET", "/client/config/" + nodeID,
                   [state = state_, nodeID, body, after](const RecordedRequest&) -> std::optional<Action> {
                     int n = 0;
                     {
                       std::lock_guard lock(state->mu);
                       n = ++state->reads[nodeID];
                     }
                     if (n <= after) return std::nullopt;
                     Action a;
                     a.body = body;
                     return a;
                   });
}

int NodeMoveDesk::Reads(const std::string& nodeID) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->reads.find(nodeID);
  return it == state_->reads.end() ? 0 : it->second;
}

}  // namespace tavro::standin
