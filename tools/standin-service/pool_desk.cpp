/*
 * Takes over the grouped server list and the configuration route of each node that a plan has
 * named. The responders and the desk's methods share one State under its mutex: Serve and
 * FailConfig write what to answer, the responders read it and count the fetches. The responders
 * hold the State by shared pointer, so it stays valid for requests that arrive after the desk is
 * gone. A node must have appeared in a served plan, or in the plan given to FailConfig, before its
 * scripted failures can take effect.
 */
#include "pool_desk.h"

#include "base/strings.h"
#include "data_set.h"

namespace tavro::standin {

namespace {

using json::Value;

Action json200(const Value& v) {
  Action a;
  a.body = json::Dump(v);
  return a;
}

}  // namespace

PoolDesk::PoolDesk(Service& service) : service_(service) {
  service_.Respond("GET", kServers, [state = state_](const RecordedRequest& r) -> std::optional<Action> {
    // Declining passes the request on to the service's scripts and then its data set; such a fetch
    // is not counted.
    if (!base::Contains(r.query, "format=grouped")) return std::nullopt;
    PoolPlan plan;
    {
      std::lock_guard l(state->mu);
      ++state->listFetches;
      plan = state->serving;
    }
    return json200(ListBody(plan));
  });
}

Value PoolDesk::ListBody(const PoolPlan& plan) {
  Value servers = Value::array();
  Value candidates = Value::array();
  for (const auto& n : plan.candidates) {
    Value c = Value{{"node_id", n.id}, {"server_id", "srv-" + n.id}, {"country_code", "DE"}, {"display_name", n.name}};
    // Without a probe host the "probe" key is left out altogether rather than sent empty.
    if (!n.probe_host.empty()) c["probe"] = Value{{"host", n.probe_host}, {"port", n.probe_port}};
    candidates.push_back(c);
    if (!n.listed) continue;
    servers.push_back(Value{{"id", "srv-" + n.id},
                            {"name", n.name},
                            {"country_code", "DE"},
                            {"display", Value{{"schema_version", 1}, {"category", n.category}}},
                            {"protocols", Value::array({Value{{"protocol", "vless"}, {"node_id", n.id}, {"port", 443}}})}});
  }
  return Value{{"servers", servers},
               {"network_access", Value{{"allowed", true},
                                        {"mode", "full"},
                                        {"shared_nodes_allowed", true},
                                        {"independent_nodes_allowed", true}}},
               {"auto_select", Value{{"schema_version", plan.schema_version},
                                     {"pool", plan.pool},
                                     {"total_budget_ms", plan.total_budget_ms},
                                     {"soft_notice_ms", plan.soft_notice_ms},
                                     {"per_attempt_timeout_ms", plan.per_attempt_timeout_ms},
                                     {"min_remaining_to_start_ms", plan.min_remaining_to_start_ms},
                                     {"parallel_probe", Value{{"count", plan.probe_count},
                                                              {"timeout_ms", plan.probe_timeout_ms}}},
                                     {"candidates", candidates}}}};
}

// Registers a configuration responder once per node id; emplace reports whether the id is new. The
// name of the first sighting sticks, so a later plan that renames a node changes the list but not
// its configuration. The lock is let go before Respond, which takes the service's own lock.
void PoolDesk::learn(const PoolPlan& plan) {
  for (const auto& n : plan.candidates) {
    bool fresh = false;
    {
      std::lock_guard l(state_->mu);
      fresh = state_->nodeNames.emplace(n.id, n.name).second;
    }
    if (!fresh) continue;
    const std::string id = n.id;
    const std::string name = n.name;
    service_.Respond("GET", "/client/config/" + id, [state = state_, id, name](const RecordedRequest&) {
      std::lock_guard l(state->mu);
      state->configFetches.push_back(id);
      auto& queue = state->failures[id];
      if (!queue.empty()) {
        Failure f = queue.front();
        queue.pop_front();
        // Switched under the same lock that takes the failure off the queue, so a client that
        // refetches the list after this answer gets the new plan.
        if (f.then) state->serving = *f.then;
        Action a;
        a.status = f.status;
        Value body = Value{{"error", "node unavailable"}};
        if (!f.code.empty()) body["code"] = f.code;
        a.body = json::Dump(body);
        return std::optional<Action>(a);
      }
      return std::optional<Action>(
          json200(VlessNodeRecord(id, name, "DE", "Frankfurt", id + ".nodes.tavro.test", 0)));
    });
  }
}

void PoolDesk::Serve(PoolPlan plan) {
  // Runs first so that nodes can be configured before the list names them, and outside the lock
  // because learn takes the same non-recursive mutex.
  learn(plan);
  std::lock_guard l(state_->mu);
  state_->serving = std::move(plan);
}

void PoolDesk::FailConfig(const std::string& nodeID, int status, const std::string& code, int times,
                          std::optional<PoolPlan> then) {
  if (then) learn(*then);
  std::lock_guard l(state_->mu);
  for (int i = 0; i < times; ++i) {
    // Only the first entry carries the plan: times = 3 queues one failure with it and two without.
    // New failures go behind those already waiting.
    state_->failures[nodeID].push_back(Failure{status, code, i == 0 ? then : std::nullopt});
  }
}

int PoolDesk::ListFetches() const {
  std::lock_guard l(state_->mu);
  return state_->listFetches;
}

std::vector<std::string> PoolDesk::ConfigFetches() const {
  std::lock_guard l(state_->mu);
  return state_->configFetches;
}

}  // namespace tavro::standin
