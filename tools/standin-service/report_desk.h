// The service's desk for connection reports: answers POST "/client/connect"
// and "/client/disconnect" call by call from a queue a test fills, keeps each
// request body, and counts how many reports of a route are in flight at once
// (a client that sends its disconnect reports one at a time never shows more
// than one).
//
// Each call is held for its answer's `hold` before it is answered, so that
// two reports sent at the same time overlap at the desk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "standin_service.h"

namespace tavro::standin {

struct ReportAnswer {
  int status = 200;
  std::string body;   // empty: the route's usual answer
  bool drop = false;  // close the connection without a reply (a transport failure)
  std::chrono::milliseconds hold{20};
};

class ReportDesk {
 public:
  static constexpr const char* kConnect = "/client/connect";
  static constexpr const char* kDisconnect = "/client/disconnect";

  // Registers the desk for both routes of the service.
  explicit ReportDesk(Service& service);

  // The answers of the next calls of a route, in order.
  void Queue(const std::string& route, ReportAnswer answer, int times = 1);
  // The answer once the queue of the route is empty.
  void SetDefault(const std::string& route, ReportAnswer answer);

  // Request bodies of a route in arrival order (parsed; null when not JSON).
  std::vector<json::Value> Bodies(const std::string& route) const;
  int Calls(const std::string& route) const;
  // The most calls of a route that were at the desk at the same time.
  int MaxInFlight(const std::string& route) const;
  bool AwaitCalls(const std::string& route, int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Route {
    std::vector<ReportAnswer> queued;
    ReportAnswer fallback;
    std::vector<json::Value> bodies;
    int inFlight = 0;
    int maxInFlight = 0;
  };
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::string, Route> routes;
  };
  static std::optional<Action> answer(State& state, const std::string& route, const RecordedRequest& r);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavro::standin
