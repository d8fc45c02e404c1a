// The service's desk for diagnostics: the remote configuration with the
// diagnostics flag and a pending request, the request's accept and decline
// answers, archive uploads and feedback, each scriptable by a test and each
// kept as it arrived.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "standin_service.h"

namespace tavro::standin {

struct DiagnosticsDeskState {
  bool enabled = true;
  // The pending request the configuration carries; none when empty.
  std::string requestID;
  std::string requestStatus = "pending";
  std::string requestExpiresAt = "2099-01-01T00:00:00Z";
  // The accept answer's verbose window (empty: none).
  std::string verboseUntil;
  // Answers of the next uploads / request actions / feedbacks (status only;
  // 200 after the queue).
  std::vector<int> uploadStatuses;
  std::vector<int> actionStatuses;
  std::vector<int> feedbackStatuses;
  // Runs on the server's thread before an upload is answered.
  std::function<void()> beforeUpload;
};

class DiagnosticsDesk {
 public:
  static constexpr const char* kUpload = "/client/diagnostics";
  static constexpr const char* kFeedback = "/user/feedback";

  explicit DiagnosticsDesk(Service& service);

  // Edits the desk's answers.
  void Edit(const std::function<void(DiagnosticsDeskState&)>& edit);

  int ConfigFetches() const;
  std::vector<RecordedRequest> Uploads() const;
  std::vector<RecordedRequest> Actions() const;
  std::vector<json::Value> Feedbacks() const;

 private:
  void registerActions(const std::string& id);

  Service& service_;
  struct Shared {
    mutable std::mutex mu;
    DiagnosticsDeskState state;
    int configFetches = 0;
    int feedbackCounter = 0;
    std::vector<RecordedRequest> uploads;
    std::vector<RecordedRequest> actions;
    std::vector<json::Value> feedbacks;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tavro::standin
