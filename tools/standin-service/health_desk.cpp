#include "health_desk.h"

namespace tavro::standin {

HealthDesk::HealthDesk(Service& service) {
  for (const char* route : {kObservations, kProbe}) {
    std::weak_ptr<State> weak = state_;
    service.Respond("POST", route, [weak, r = std::string(route)](const RecordedRequest& req) -> std::optional<Action> {
      auto state = weak.lock();
      if (!state) return std::nullopt;
      return answer(*state, r, req);
    });
  }
}

std::optional<Action> HealthDesk::answer(State& state, const std::string& route, const RecordedRequest& r) {
  HealthAnswer a;
  {
    std::unique_lock l(state.mu);
    state.requests[route].push_back(r);
    auto& q = state.queued[route];
    if (!q.empty()) {
      a = q.front();
      q.erase(q.begin());
    }
    state.cv.notify_all();
    // Bounded, so a test that forgets to let go cannot hang the server.
    state.cv.wait_for(l, std::chrono::seconds(30), [&] { return !state.hold; });
  }
  Action out;
  out.status = a.status;
  out.drop = a.drop;
  out.body = a.status < 300 ? R"({"message":"recorded"})" : R"({"error":"desk","message":"not recorded"})";
  return out;
}

void HealthDesk::Queue(const std::string& route, HealthAnswer answer, int times) {
  std::lock_guard l(state_->mu);
  for (int i = 0; i < times; i++) state_->queued[route].push_back(answer);
}

void HealthDesk::Hold() {
  std::lock_guard l(state_->mu);
  state_->hold = true;
}

void HealthDesk::Release() {
  {
    std::lock_guard l(state_->mu);
    state_->hold = false;
  }
  state_->cv.notify_all();
}

std::vector<RecordedRequest> HealthDesk::Requests(const std::string& route) const {
  std::lock_guard l(state_->mu);
  auto it = state_->requests.find(route);
  return it == state_->requests.end() ? std::vector<RecordedRequest>{} : it->second;
}

std::vector<std::string> HealthDesk::EventIDs() const {
  std::vector<std::string> out;
  for (const auto& r : Requests(kObservations)) {
    json::Value v;
    if (json::ParseValue(r.body, v) && v.is_object() && v.contains("event_id") && v["event_id"].is_string()) {
      out.push_back(v["event_id"].get<std::string>());
    } else {
      out.push_back("");
    }
  }
  return out;
}

int HealthDesk::Calls(const std::string& route) const { return static_cast<int>(Requests(route).size()); }

bool HealthDesk::AwaitCalls(const std::string& route, int n, std::chrono::milliseconds limit) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, limit, [&] {
    auto it = state_->requests.find(route);
    return it != state_->requests.end() && static_cast<int>(it->second.size()) >= n;
  });
}

}  // namespace tavro::standin
