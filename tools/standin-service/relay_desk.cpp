/*
 * Records what clients post to the two relay routes and answers them. The responders share the
 * record with the desk by pointer and append under its mutex, while the readers return copies
 * taken under the same mutex.
 */
#include "relay_desk.h"

namespace tavro::standin {

RelayDesk::RelayDesk(Service& service) {
  service.Respond("POST", kBatch, [seen = seen_](const RecordedRequest& r) -> std::optional<Action> {
    auto body = json::Parse(r.body);
    // A batch of the wrong shape gets 400 and leaves nothing in the record.
    if (!body || !body->is_object() || !body->contains("batch") || !(*body)["batch"].is_array()) {
      return Action{.status = 400, .body = std::string(R"({"error":"bad batch"})")};
    }
    {
      std::lock_guard lock(seen->mu);
      for (const auto& e : (*body)["batch"]) seen->events.push_back(e);
    }
    return Action{.status = 200, .body = std::string("{}")};
  });
  service.Respond("POST", kEnvelope, [seen = seen_](const RecordedRequest& r) -> std::optional<Action> {
    std::string id;
    // The envelope's first line is its JSON head; without a newline the whole body is tried. A
    // head that does not parse gives an empty id, but the envelope is still kept.
    if (auto head = json::Parse(r.body.substr(0, r.body.find('\n'))); head && head->is_object()) {
      id = head->value("event_id", std::string());
    }
    {
      std::lock_guard lock(seen->mu);
      seen->envelopes.push_back(r.body);
    }
    return Action{.status = 200, .body = json::Value({{"id", id}}).dump()};
  });
}

std::vector<json::Value> RelayDesk::Events(const std::string& name) const {
  std::lock_guard lock(seen_->mu);
  std::vector<json::Value> out;
  for (const auto& e : seen_->events) {
    // Entries that are not objects or have no properties stay in the record and are passed over
    // here.
    if (e.is_object() && e.value("event", std::string()) == name && e.contains("properties")) {
      out.push_back(e["properties"]);
    }
  }
  return out;
}

std::vector<std::string> RelayDesk::Envelopes() const {
  std::lock_guard lock(seen_->mu);
  return seen_->envelopes;
}

}  // namespace tavro::standin
