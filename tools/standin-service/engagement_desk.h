// The service's engagement desk: the activity endpoint (POST
// "/client/activity") that records each event in arrival order and can fail
// the next calls or hold one until the test releases it (so the client can
// close its connection under it, as a tunnel removal does), and the
// account's devices, paged in-app messages, promo redemption and referral
// status, each answered from what the test set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "standin_service.h"

namespace tavro::standin {

class EngagementDesk {
 public:
  static constexpr const char* kActivity = "/client/activity";

  // Registers the activity endpoint; the other routes once the test sets
  // their answers.
  explicit EngagementDesk(Service& service);
  ~EngagementDesk();
  EngagementDesk(const EngagementDesk&) = delete;
  EngagementDesk& operator=(const EngagementDesk&) = delete;

  // ---- Activity ----
  struct ActivityCall {
    json::Value body;  // null when not JSON
    int status = 204;  // what the desk answered (0: held and never answered)
  };
  // The next `times` calls are answered with this status.
  void FailActivity(int status, int times = 1);
  // The next call is held, unanswered, until ReleaseActivity (or 10 s).
  void HoldNextActivity();
  void ReleaseActivity();
  std::vector<ActivityCall> ActivityCalls() const;
  // The "event" of each accepted call, in arrival order.
  std::vector<std::string> AcceptedEvents() const;
  // The most calls at the desk at the same time.
  int MaxActivityInFlight() const;
  bool AwaitActivityCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until a held call is at the desk.
  bool AwaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // ---- Devices ----
  // GET "/client/devices" answers {"devices": list} with the count and limit
  // when given; PUT and DELETE "/client/devices/<escaped id>" rename and
  // remove the listed devices.
  void SetDevices(json::Value devices, std::optional<int64_t> count = std::nullopt,
                  std::optional<int64_t> limit = std::nullopt);

  // ---- Messages ----
  // GET "/client/messages" pages the messages ("cursor" "page-N", "limit"
  // items per page, "next_cursor" while more remain), under "items" instead
  // of "messages" when asked; GET, POST ".../read" and DELETE on each
  // listed message.
  void SetMessages(std::vector<json::Value> messages, bool asItems = false);

  // ---- Codes ----
  void SetPromoAnswer(json::Value answer);
  void SetReferralAnswer(json::Value answer);

  // The raw query strings GET "/client/messages" received, in order.
  std::vector<std::string> MessageQueries() const;

 private:
  struct State;
  Service& service_;
  std::shared_ptr<State> state_;
};

}  // namespace tavro::standin
