#include "dedicated_desk.h"

#include "data_set.h"

namespace tavro::standin {

namespace {

using json::Value;

Action reply(int status, const Value& v) {
  Action a;
  a.status = status;
  a.body = json::Dump(v);
  return a;
}

// The creation steps a node goes through before it is ready.
constexpr const char* kSteps[] = {"allocating", "deploying", "checking"};

}  // namespace

DedicatedDesk::DedicatedDesk(Service& service) {
  service.Respond("GET", kRegions, [](const RecordedRequest&) -> std::optional<Action> {
    return reply(200, Value{{"regions", DedicatedRegions()},
                            {"protocols", Value::array({"vless", "wireguard"})},
                            {"promo_until", kPromoUntil},
                            {"max_per_user", 1},
                            {"ip_change_limit", 3},
                            {"traffic_quota_bytes", 536870912000LL}});
  });
  service.Respond("GET", kNodes, [state = state_](const RecordedRequest&) -> std::optional<Action> {
    std::lock_guard l(state->mu);
    Value list = Value::array();
    for (const auto& [id, n] : state->nodes) list.push_back(n);
    return reply(200, Value{{"nodes", list}, {"promo_until", kPromoUntil}});
  });
  service.Respond("POST", kNodes, [st = state_, svc = &service](const RecordedRequest& r) -> std::optional<Action> {
    auto body = json::Parse(r.body);
    Value b = body && body->is_object() ? *body : Value::object();
    std::string id;
    Value n;
    {
      std::lock_guard l(st->mu);
      st->creates.push_back(b);
      id = "dn-" + std::to_string(st->creates.size());
      n = Value{{"id", id},
                {"status", "creating"},
                {"progress_step", kSteps[0]},
                {"region_id", b.value("region_id", std::string())},
                {"protocol", b.value("protocol", std::string("vless"))},
                {"ip_changes_remaining", 3},
                {"traffic_quota_bytes", 536870912000LL},
                {"traffic_used_bytes", 0},
                {"traffic_exhausted", false},
                {"expires_at", "2099-01-01T00:00:00Z"},
                {"created_at", "2027-01-01T00:00:00Z"}};
      st->nodes[id] = n;
    }
    serveNode(*svc, st, id);
    return reply(201, Value{{"node", n}});
  });
}

void DedicatedDesk::serveNode(Service& service, const std::shared_ptr<State>& st, const std::string& id) {
  const std::string path = std::string(kNodes) + "/" + id;
  service.Respond("GET", path, [state = st, id](const RecordedRequest&) -> std::optional<Action> {
    std::lock_guard l(state->mu);
    auto it = state->nodes.find(id);
    if (it == state->nodes.end()) {
      return reply(404, Value{{"error", "dedicated node not found"}, {"code", "DEDICATED_NOT_FOUND"}});
    }
    Value& n = it->second;
    if (n.value("status", std::string()) == "creating") {
      const std::string step = n.value("progress_step", std::string());
      size_t at = 0;
      while (at < std::size(kSteps) && step != kSteps[at]) ++at;
      if (at + 1 < std::size(kSteps)) {
        n["progress_step"] = kSteps[at + 1];
      } else {
        n["status"] = "ready";
        n["progress_step"] = "done";
      }
    }
    return reply(200, Value{{"node", n}});
  });
  service.Respond("DELETE", path, [state = st, id](const RecordedRequest&) -> std::optional<Action> {
    std::lock_guard l(state->mu);
    auto it = state->nodes.find(id);
    if (it == state->nodes.end()) {
      return reply(404, Value{{"error", "dedicated node not found"}, {"code", "DEDICATED_NOT_FOUND"}});
    }
    state->deletes.push_back(id);
    it->second["status"] = "deleting";
    return reply(200, Value{{"node", it->second}});
  });
}

std::vector<json::Value> DedicatedDesk::Creates() const {
  std::lock_guard l(state_->mu);
  return state_->creates;
}

std::vector<std::string> DedicatedDesk::Deletes() const {
  std::lock_guard l(state_->mu);
  return state_->deletes;
}

}  // namespace tavro::standin
