// The service's desk for keep-connected scenarios: a node that moves (its
// configuration, and so its endpoint fingerprint, changes) from a given read
// of its configuration on, as a node whose address or keys were rotated.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "standin_service.h"

namespace tavro::standin {

class NodeMoveDesk {
 public:
  explicit NodeMoveDesk(Service& service) : service_(service) {}

  // GET "/client/config/<node>" answers the node at `host` from its
  // (after+1)-th read on; the reads before get the data set's record.
  void Move(const std::string& nodeID, const std::string& name, const std::string& countryCode,
            const std::string& city, const std::string& host, int after = 0);
  // The configuration reads of the node since Move.
  int Reads(const std::string& nodeID) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, int> reads;
  };
  Service& service_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavro::standin
