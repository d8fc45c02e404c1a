// An in-process relay on a loopback port (plain HTTP, which both relays
// accept only towards loopback hosts): it records every request and answers
// from a script of replies, then with 200.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/eventually.h"

namespace tavro::reporting::test {

struct RelayReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = "{}";
};

struct RelayRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

class Relay {
 public:
  Relay() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const RelayRequest&)> hook;
      RelayReply reply;
      RelayRequest seen{req.method, req.path, req.headers, req.body};
      {
        std::lock_guard lock(mu_);
        requests_.push_back(seen);
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        }
        hook = onRequest_;
      }
      if (hook) hook(seen);
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      res.set_content(reply.body, "application/json");
    };
    srv_.Post(R"(/.*)", handle);
    srv_.Get(R"(/.*)", handle);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() only reaches a server that already listens.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Relay() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/"; }
  int port() const { return port_; }
  void Script(std::vector<RelayReply> replies) {
    std::lock_guard lock(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  // Runs on the server's thread for every request, before the reply.
  void OnRequest(std::function<void(const RelayRequest&)> hook) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(hook);
  }
  std::vector<RelayRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // True once n requests arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return ::tavro::test::Eventually(
        [&] {
          std::lock_guard lock(mu_);
          return requests_.size() >= n;
        },
        limit);
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::deque<RelayReply> script_;
  std::vector<RelayRequest> requests_;
  std::function<void(const RelayRequest&)> onRequest_;
};

}  // namespace tavro::reporting::test
