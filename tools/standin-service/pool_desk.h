// The service's desk for automatic selection: takes over the grouped server
// list and the configurations of the plan's nodes. The list carries an
// "auto_select" plan over the desk's nodes; tests serve one plan, queue the
// plans of the next list fetches (a refreshed plan after a node is gone),
// and script the configuration answer of a node (404, 503 with
// "EXTERNAL_NODE_OFFLINE", 500) for its next fetches, optionally publishing a
// new plan with that answer (the service dropped the node).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "standin_service.h"

namespace tavro::standin {

struct PoolNode {
  std::string id;
  std::string name;                           // also the plan's "display_name"
  std::string category = "independent_pro";   // display category in the list
  std::string probe_host;                     // empty: no pre-probe endpoint
  int probe_port = 0;
  bool listed = true;                         // false: in the plan, missing from the list
};

struct PoolPlan {
  int64_t schema_version = 1;
  std::string pool = "independent";
  int64_t total_budget_ms = 30000;
  int64_t soft_notice_ms = 5000;
  int64_t per_attempt_timeout_ms = 20000;
  int64_t min_remaining_to_start_ms = 0;
  int64_t probe_count = 3;
  int64_t probe_timeout_ms = 2000;
  std::vector<PoolNode> candidates;  // plan order; listed ones are also the list's servers
};

class PoolDesk {
 public:
  static constexpr const char* kServers = "/client/servers";

  explicit PoolDesk(Service& service);

  // The plan every list fetch answers from now on.
  void Serve(PoolPlan plan);
  // The next `times` configuration fetches of the node answer this status
  // (with the code in the body when given); with `then`, the first of them
  // also makes the list answer that plan from then on.
  void FailConfig(const std::string& nodeID, int status, const std::string& code = {}, int times = 1,
                  std::optional<PoolPlan> then = std::nullopt);

  int ListFetches() const;
  // Node ids of the configuration fetches, in arrival order.
  std::vector<std::string> ConfigFetches() const;

  // The grouped list's body for a plan.
  static json::Value ListBody(const PoolPlan& plan);

 private:
  struct Failure {
    int status = 0;
    std::string code;
    std::optional<PoolPlan> then;
  };
  struct State {
    mutable std::mutex mu;
    PoolPlan serving;
    std::map<std::string, std::deque<Failure>> failures;
    std::map<std::string, std::string> nodeNames;  // every node ever served
    int listFetches = 0;
    std::vector<std::string> configFetches;
  };
  void learn(const PoolPlan& plan);

  Service& service_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavro::standin
