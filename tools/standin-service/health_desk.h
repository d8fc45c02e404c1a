// The service's desk for the connection's health reports: POST
// "/client/node-observations" and "/client/node-probe". Answers call by call
// from a queue a test fills (a status, a dropped connection), keeps every
// request (body and headers), and can hold calls until a test lets them go,
// so that a test can act while a report is in flight.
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

struct HealthAnswer {
  int status = 200;
  bool drop = false;  // close the connection without a reply
};

class HealthDesk {
 public:
  static constexpr const char* kObservations = "/client/node-observations";
  static constexpr const char* kProbe = "/client/node-probe";

  // Registers the desk for both routes of the service.
  explicit HealthDesk(Service& service);

  // The answers of the next calls of a route, in order; then 200.
  void Queue(const std::string& route, HealthAnswer answer, int times = 1);
  // From now on calls wait at the desk (recorded first) until Release.
  void Hold();
  void Release();

  std::vector<RecordedRequest> Requests(const std::string& route) const;
  // The "event_id" of each observation in arrival order.
  std::vector<std::string> EventIDs() const;
  int Calls(const std::string& route) const;
  bool AwaitCalls(const std::string& route, int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::string, std::vector<HealthAnswer>> queued;
    std::map<std::string, std::vector<RecordedRequest>> requests;
    bool hold = false;
  };
  static std::optional<Action> answer(State& state, const std::string& route, const RecordedRequest& r);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavro::standin
