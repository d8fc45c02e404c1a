/*
 * Answers connection reports from a queue per route and measures how far they overlap. Each
 * request is recorded under the mutex, held without it, and then signed off under it again. Tests
 * fill the queues and read the records through the same State, and AwaitCalls sleeps on its
 * condition variable until enough reports have arrived.
 */
#include "report_desk.h"

#include <thread>

namespace tavro::standin {

namespace {

std::string defaultBody(const std::string& route) {
  if (route == ReportDesk::kConnect) return R"({"connection_id":"conn-desk-1","status":"connected"})";
  return R"({"message":"ok"})";
}

}  // namespace

ReportDesk::ReportDesk(Service& service) {
  for (const char* route : {kConnect, kDisconnect}) {
    // The closures do not keep the State alive: once the desk is gone, lock() fails and the
    // service answers by its other means. A call already inside holds a strong reference until it
    // ends.
    std::weak_ptr<State> weak = state_;
    service.Respond("POST", route, [weak, r = std::string(route)](const RecordedRequest& req) -> std::optional<Action> {
      auto state = weak.lock();
      if (!state) return std::nullopt;
      return answer(*state, r, req);
    });
  }
}

std::optional<Action> ReportDesk::answer(State& state, const std::string& route, const RecordedRequest& r) {
  ReportAnswer a;
  {
    std::lock_guard l(state.mu);
    Route& rt = state.routes[route];
    json::Value body;
    // A body that does not parse is stored as null, so the number of bodies stays equal to the
    // number of calls.
    if (!json::ParseValue(r.body, body)) body = nullptr;
    rt.bodies.push_back(std::move(body));
    if (!rt.queued.empty()) {
      a = rt.queued.front();
      rt.queued.erase(rt.queued.begin());
    } else {
      a = rt.fallback;
    }
    // Raised before the hold and lowered after it: with a 20 ms hold, a second report arriving 5
    // ms after the first brings the maximum to 2.
    rt.inFlight++;
    rt.maxInFlight = std::max(rt.maxInFlight, rt.inFlight);
  }
  // Wakes AwaitCalls as soon as the report is recorded, before its answer goes out.
  state.cv.notify_all();
  // Sleeps without the mutex; holding it would keep a second report out and hide the overlap.
  std::this_thread::sleep_for(a.hold);
  {
    // Leaves the desk before the answer goes out, so a client that waits
    // for it can never be seen overlapping with its next report.
    std::lock_guard l(state.mu);
    state.routes[route].inFlight--;
  }
  Action out;
  out.status = a.status;
  out.drop = a.drop;
  // An empty body is replaced whatever the status, so a queued 500 without a body still carries
  // the route's usual JSON.
  out.body = a.body.empty() ? defaultBody(route) : a.body;
  return out;
}

void ReportDesk::Queue(const std::string& route, ReportAnswer answer, int times) {
  std::lock_guard l(state_->mu);
  for (int i = 0; i < times; i++) state_->routes[route].queued.push_back(answer);
}

void ReportDesk::SetDefault(const std::string& route, ReportAnswer answer) {
  std::lock_guard l(state_->mu);
  state_->routes[route].fallback = std::move(answer);
}

std::vector<json::Value> ReportDesk::Bodies(const std::string& route) const {
  std::lock_guard l(state_->mu);
  auto it = state_->routes.find(route);
  return it == state_->routes.end() ? std::vector<json::Value>{} : it->second.bodies;
}

int ReportDesk::Calls(const std::string& route) const {
  return static_cast<int>(Bodies(route).size());
}

int ReportDesk::MaxInFlight(const std::string& route) const {
  std::lock_guard l(state_->mu);
  auto it = state_->routes.find(route);
  return it == state_->routes.end() ? 0 : it->second.maxInFlight;
}

bool ReportDesk::AwaitCalls(const std::string& route, int n, std::chrono::milliseconds limit) const {
  std::unique_lock l(state_->mu);
  // The condition is checked before the first wait, so calls already made count. The result is
  // false if the limit passes with fewer than n.
  return state_->cv.wait_for(l, limit, [&] {
    auto it = state_->routes.find(route);
    return it != state_->routes.end() && static_cast<int>(it->second.bodies.size()) >= n;
  });
}

}  // namespace tavro::standin
