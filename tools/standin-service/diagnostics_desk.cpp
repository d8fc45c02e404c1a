#include "diagnostics_desk.h"

namespace tavro::standin {

namespace {

int nextStatus(std::vector<int>& queue) {
  if (queue.empty()) return 200;
  int s = queue.front();
  queue.erase(queue.begin());
  return s;
}

Action reply(int status, const json::Value& body) {
  Action a;
  a.status = status;
  a.body = body.dump();
  return a;
}

Action failure(int status) {
  return reply(status, json::Value{{"error", "refused by the desk"}, {"code", "DESK_" + std::to_string(status)}});
}

}  // namespace

DiagnosticsDesk::DiagnosticsDesk(Service& service) : service_(service) {
  std::weak_ptr<Shared> weak = shared_;
  service.Respond("GET", "/client/config", [weak](const RecordedRequest&) -> std::optional<Action> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    std::lock_guard l(s->mu);
    s->configFetches++;
    json::Value config{{"latest_app_version", "1.1.8"},
                       {"min_app_version", "1.0.0"},
                       {"feature_flags", json::Value{{"diagnostics_upload_enabled", s->state.enabled}}}};
    if (!s->state.requestID.empty()) {
      config["diagnostics_request"] = json::Value{{"id", s->state.requestID},
                                                  {"status", s->state.requestStatus},
                                                  {"expires_at", s->state.requestExpiresAt}};
    }
    return reply(200, config);
  });
  service.Respond("POST", kUpload, [weak](const RecordedRequest& r) -> std::optional<Action> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    std::function<void()> before;
    int status = 200;
    int code = 0;
    {
      std::lock_guard l(s->mu);
      s->uploads.push_back(r);
      status = nextStatus(s->state.uploadStatuses);
      before = s->state.beforeUpload;
      code = static_cast<int>(s->uploads.size());
    }
    if (before) before();
    if (status != 200) return failure(status);
    return reply(200, json::Value{{"code", "D-" + std::to_string(7000 + code)}, {"expires_at", "2027-02-01T00:00:00Z"}});
  });
  service.Respond("POST", kFeedback, [weak](const RecordedRequest& r) -> std::optional<Action> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    std::lock_guard l(s->mu);
    json::Value body;
    if (!json::ParseValue(r.body, body)) body = nullptr;
    s->feedbacks.push_back(body);
    const int status = nextStatus(s->state.feedbackStatuses);
    if (status != 201 && status != 200) return failure(status);
    return reply(201, json::Value{{"message", "thank you"}, {"feedback_id", "fb-" + std::to_string(++s->feedbackCounter)}});
  });
}

void DiagnosticsDesk::registerActions(const std::string& id) {
  for (std::string action : {"accept", "decline"}) {
    std::weak_ptr<Shared> weak = shared_;
    service_.Respond("POST", "/client/diagnostics/requests/" + id + "/" + action,
                     [weak, id, action](const RecordedRequest& r) -> std::optional<Action> {
                       auto s = weak.lock();
                       if (!s) return std::nullopt;
                       std::lock_guard l(s->mu);
                       s->actions.push_back(r);
                       const int status = nextStatus(s->state.actionStatuses);
                       if (status != 200) return failure(status);
                       json::Value body{{"id", id}, {"status", action == "accept" ? "accepted" : "declined"}};
                       if (action == "accept" && !s->state.verboseUntil.empty()) {
                         body["verbose_until"] = s->state.verboseUntil;
                       }
                       return reply(200, body);
                     });
  }
}

void DiagnosticsDesk::Edit(const std::function<void(DiagnosticsDeskState&)>& edit) {
  std::string id;
  {
    std::lock_guard l(shared_->mu);
    edit(shared_->state);
    id = shared_->state.requestID;
  }
  if (!id.empty()) registerActions(id);
}

int DiagnosticsDesk::ConfigFetches() const {
  std::lock_guard l(shared_->mu);
  return shared_->configFetches;
}

std::vector<RecordedRequest> DiagnosticsDesk::Uploads() const {
  std::lock_guard l(shared_->mu);
  return shared_->uploads;
}

std::vector<RecordedRequest> DiagnosticsDesk::Actions() const {
  std::lock_guard l(shared_->mu);
  return shared_->actions;
}

std::vector<json::Value> DiagnosticsDesk::Feedbacks() const {
  std::lock_guard l(shared_->mu);
  return shared_->feedbacks;
}

}  // namespace tavro::standin
