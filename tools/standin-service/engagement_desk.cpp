#include "engagement_desk.h"

#include <algorithm>

namespace tavro::standin {

namespace {

// One path segment as the client escapes it.
std::string escapeSegment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~:@&=+$").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string queryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(pos, end - pos);
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
    pos = end + 1;
  }
  return "";
}

Action json200(const json::Value& v) {
  Action a;
  a.body = json::Dump(v);
  return a;
}

Action notFound() {
  Action a;
  a.status = 404;
  a.body = R"({"error":"not found","code":"NOT_FOUND","message":"not found"})";
  return a;
}

}  // namespace

struct EngagementDesk::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Activity.
  std::vector<ActivityCall> calls;
  std::vector<int> failures;
  bool holdNext = false;
  bool holding = false;
  bool released = false;
  bool closing = false;
  int inFlight = 0;
  int maxInFlight = 0;
  // Devices and messages.
  json::Value devices = json::Value::array();
  std::optional<int64_t> deviceCount, deviceLimit;
  std::vector<json::Value> messages;
  bool asItems = false;
  std::vector<std::string> messageQueries;
  json::Value promo, referral;
};

EngagementDesk::EngagementDesk(Service& service) : service_(service), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  service.Respond("POST", kActivity, [weak](const RecordedRequest& r) -> std::optional<Action> {
    auto st = weak.lock();
    if (!st) return std::nullopt;
    std::unique_lock l(st->mu);
    json::Value body;
    if (!json::ParseValue(r.body, body)) body = nullptr;
    const size_t index = st->calls.size();
    st->calls.push_back({std::move(body), 204});
    st->inFlight++;
    st->maxInFlight = std::max(st->maxInFlight, st->inFlight);
    Action a;
    a.status = 204;
    a.body = "";
    if (!st->failures.empty()) {
      a.status = st->failures.front();
      a.body = R"({"error":"activity refused","code":"ACTIVITY_FAILED","message":"activity refused"})";
      st->failures.erase(st->failures.begin());
    } else if (st->holdNext) {
      st->holdNext = false;
      st->holding = true;
      st->released = false;
      st->calls[index].status = 0;
      st->cv.notify_all();
      st->cv.wait_for(l, std::chrono::seconds(10), [&] { return st->released || st->closing; });
      st->holding = false;
      st->inFlight--;
      st->cv.notify_all();
      a.status = 503;
      a.body = R"({"error":"held","code":"HELD","message":"held"})";
      return a;
    }
    st->calls[index].status = a.status;
    st->inFlight--;
    st->cv.notify_all();
    return a;
  });
}

EngagementDesk::~EngagementDesk() {
  std::lock_guard l(state_->mu);
  state_->closing = true;
  state_->cv.notify_all();
}

void EngagementDesk::FailActivity(int status, int times) {
  std::lock_guard l(state_->mu);
  for (int i = 0; i < times; i++) state_->failures.push_back(status);
}

void EngagementDesk::HoldNextActivity() {
  std::lock_guard l(state_->mu);
  state_->holdNext = true;
}

void EngagementDesk::ReleaseActivity() {
  std::lock_guard l(state_->mu);
  state_->released = true;
  state_->cv.notify_all();
}

std::vector<EngagementDesk::ActivityCall> EngagementDesk::ActivityCalls() const {
  std::lock_guard l(state_->mu);
  return state_->calls;
}

std::vector<std::string> EngagementDesk::AcceptedEvents() const {
  std::vector<std::string> out;
  for (const auto& c : ActivityCalls()) {
    if (c.status >= 200 && c.status < 300 && c.body.is_object() && c.body.contains("event") &&
        c.body["event"].is_string()) {
      out.push_back(c.body["event"].get<std::string>());
    }
  }
  return out;
}

int EngagementDesk::MaxActivityInFlight() const {
  std::lock_guard l(state_->mu);
  return state_->maxInFlight;
}

bool EngagementDesk::AwaitActivityCalls(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, limit, [&] { return state_->calls.size() >= n; });
}

bool EngagementDesk::AwaitHeld(std::chrono::milliseconds limit) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, limit, [&] { return state_->holding; });
}

void EngagementDesk::SetDevices(json::Value devices, std::optional<int64_t> count, std::optional<int64_t> limit) {
  {
    std::lock_guard l(state_->mu);
    state_->devices = devices;
    state_->deviceCount = count;
    state_->deviceLimit = limit;
  }
  std::weak_ptr<State> weak = state_;
  service_.Respond("GET", "/client/devices", [weak](const RecordedRequest&) -> std::optional<Action> {
    auto st = weak.lock();
    if (!st) return std::nullopt;
    std::lock_guard l(st->mu);
    json::Value v{{"devices", st->devices}};
    if (st->deviceCount) v["device_count"] = *st->deviceCount;
    if (st->deviceLimit) v["device_limit"] = *st->deviceLimit;
    return json200(v);
  });
  for (const auto& d : devices) {
    if (!d.is_object() || !d.contains("id") || !d["id"].is_string()) continue;
    const std::string id = d["id"].get<std::string>();
    const std::string path = "/client/devices/" + escapeSegment(id);
    service_.Respond("PUT", path, [weak, id](const RecordedRequest& r) -> std::optional<Action> {
      auto st = weak.lock();
      if (!st) return std::nullopt;
      std::lock_guard l(st->mu);
      json::Value body;
      if (!json::ParseValue(r.body, body) || !body.is_object()) body = json::Value::object();
      for (auto& dev : st->devices) {
        if (dev.value("id", "") == id) {
          dev["name"] = body.value("name", "");
          return json200(dev);
        }
      }
      return notFound();
    });
    service_.Respond("DELETE", path, [weak, id](const RecordedRequest&) -> std::optional<Action> {
      auto st = weak.lock();
      if (!st) return std::nullopt;
      std::lock_guard l(st->mu);
      auto& list = st->devices;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->value("id", "") == id) {
          list.erase(it);
          return json200(json::Value{{"message", "removed"}});
        }
      }
      return notFound();
    });
  }
}

void EngagementDesk::SetMessages(std::vector<json::Value> messages, bool asItems) {
  {
    std::lock_guard l(state_->mu);
    state_->messages = messages;
    state_->asItems = asItems;
  }
  std::weak_ptr<State> weak = state_;
  service_.Respond("GET", "/client/messages", [weak](const RecordedRequest& r) -> std::optional<Action> {
    auto st = weak.lock();
    if (!st) return std::nullopt;
    std::lock_guard l(st->mu);
    st->messageQueries.push_back(r.query);
    size_t page = 0;
    const std::string cursor = queryValue(r.query, "cursor");
    if (cursor.rfind("page-", 0) == 0) page = std::stoul(cursor.substr(5));
    int64_t limit = 0;
    if (const std::string l = queryValue(r.query, "limit"); !l.empty()) limit = std::stoll(l);
    if (limit <= 0) limit = static_cast<int64_t>(st->messages.size());
    json::Value list = json::Value::array();
    int64_t unread = 0;
    for (size_t i = 0; i < st->messages.size(); i++) {
      const auto& m = st->messages[i];
      if (!m.value("is_read", false)) unread++;
      if (i >= page * limit && i < (page + 1) * limit) list.push_back(m);
    }
    json::Value v = json::Value::object();
    v[st->asItems ? "items" : "messages"] = list;
    if ((page + 1) * limit < st->messages.size()) v["next_cursor"] = "page-" + std::to_string(page + 1);
    v["unread_count"] = unread;
    return json200(v);
  });
  service_.Respond("POST", "/client/messages/read-all", [weak](const RecordedRequest&) -> std::optional<Action> {
    auto st = weak.lock();
    if (!st) return std::nullopt;
    std::lock_guard l(st->mu);
    for (auto& m : st->messages) m["is_read"] = true;
    return json200(json::Value{{"message", "ok"}, {"unread_count", 0}});
  });
  for (const auto& msg : messages) {
    if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_string()) continue;
    const std::string id = msg["id"].get<std::string>();
    const std::string path = "/client/messages/" + escapeSegment(id);
    auto find = [id](State& st) -> json::Value* {
      for (auto& m : st.messages) {
        if (m.value("id", "") == id) return &m;
      }
      return nullptr;
    };
    service_.Respond("GET", path, [weak, find](const RecordedRequest&) -> std::optional<Action> {
      auto st = weak.lock();
      if (!st) return std::nullopt;
      std::lock_guard l(st->mu);
      json::Value* m = find(*st);
      return m ? json200(*m) : notFound();
    });
    service_.Respond("POST", path + "/read", [weak, find](const RecordedRequest&) -> std::optional<Action> {
      auto st = weak.lock();
      if (!st) return std::nullopt;
      std::lock_guard l(st->mu);
      json::Value* m = find(*st);
      if (!m) return notFound();
      (*m)["is_read"] = true;
      int64_t unread = 0;
      for (const auto& x : st->messages) unread += x.value("is_read", false) ? 0 : 1;
      return json200(json::Value{{"message", "ok"}, {"unread_count", unread}});
    });
    service_.Respond("DELETE", path, [weak, id](const RecordedRequest&) -> std::optional<Action> {
      auto st = weak.lock();
      if (!st) return std::nullopt;
      std::lock_guard l(st->mu);
      auto& list = st->messages;
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->value("id", "") == id) {
          list.erase(it);
          return json200(json::Value{{"message", "deleted"}});
        }
      }
      return notFound();
    });
  }
}

void EngagementDesk::SetPromoAnswer(json::Value answer) {
  {
    std::lock_guard l(state_->mu);
    state_->promo = std::move(answer);
  }
  std::weak_ptr<State> weak = state_;
  service_.Respond("POST", "/client/promo/redeem", [weak](const RecordedRequest&) -> std::optional<Action> {
    auto st = weak.lock();
    if (!st) return std::nullopt;
    std::lock_guard l(st->mu);
    return json200(st->promo);
  });
}

void EngagementDesk::SetReferralAnswer(json::Value answer) {
  {
    std::lock_guard l(state_->mu);
    state_->referral = std::move(answer);
  }
  std::weak_ptr<State> weak = state_;
  for (auto [method, path] : {std::pair{"GET", "/client/referral/status"}, std::pair{"POST", "/client/referral/bind"},
                              std::pair{"POST", "/client/referral/claim"}}) {
    service_.Respond(method, path, [weak](const RecordedRequest&) -> std::optional<Action> {
      auto st = weak.lock();
      if (!st) return std::nullopt;
      std::lock_guard l(st->mu);
      return json200(st->referral);
    });
  }
}

std::vector<std::string> EngagementDesk::MessageQueries() const {
  std::lock_guard l(state_->mu);
  return state_->messageQueries;
}

}  // namespace tavro::standin
