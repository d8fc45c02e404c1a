// The service's dedicated-node desk: the regions (one available, one not),
// the account's nodes with the offer's end date, a create that records its
// request and a node that moves one creation step further at each read of
// it until it is ready, and a delete that records the node's id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "standin_service.h"

namespace tavro::standin {

class DedicatedDesk {
 public:
  static constexpr const char* kNodes = "/client/dedicated-nodes";
  static constexpr const char* kRegions = "/client/dedicated-nodes/regions";
  static constexpr const char* kPromoUntil = "2099-01-01T00:00:00Z";

  explicit DedicatedDesk(Service& service);

  // The bodies of the creates, in arrival order.
  std::vector<json::Value> Creates() const;
  // The ids of the deleted nodes, in arrival order.
  std::vector<std::string> Deletes() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, json::Value> nodes;
    std::vector<json::Value> creates;
    std::vector<std::string> deletes;
  };
  static void serveNode(Service& service, const std::shared_ptr<State>& state, const std::string& id);
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavro::standin
