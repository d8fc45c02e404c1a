// Real peers on 127.0.0.1 for the client tests: an HTTPS API stand-in with a
// per-path script and request counts, a plain-HTTP connectivity-check page,
// and a raw HTTP peer that resets chosen requests.
#pragma once

#include <httplib.h>  // built with OpenSSL support (pkg-config cpp-httplib)

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "netintel/loopback.h"
#include "netintel/test_tls.h"

namespace tavro::test {

// An httplib server (HTTPS or plain) on an ephemeral loopback port.
template <class Server>
class Running {
 public:
  template <class... Args>
  explicit Running(Args&&... args) : srv_(std::forward<Args>(args)...) {}
  ~Running() { Stop(); }
  Server& srv() { return srv_; }
  void Start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// The API stand-in: /api/v1/ping answers per `ping` (200 by default), every
// other path answers 200 "{}" unless a handler is set. Counts requests per path.
class APIServer {
 public:
  explicit APIServer(const TestCertificates& certs) : run_(certs.cert_file.c_str(), certs.key_file.c_str()) {
    run_.srv().set_keep_alive_max_count(1000);
    run_.srv().new_task_queue = [] { return new httplib::ThreadPool(24); };
    run_.srv().Get("/api/v1/ping", [this](const httplib::Request&, httplib::Response& res) {
      count("/ping");
      std::function<void(httplib::Response&)> h;
      {
        std::lock_guard<std::mutex> l(mu_);
        h = ping_;
      }
      if (h) {
        h(res);
        return;
      }
      res.status = 200;
      res.set_content("pong", "text/plain");
    });
    auto any = [this](const httplib::Request& req, httplib::Response& res) {
      count(req.method + " " + req.path);
      std::function<void(const httplib::Request&, httplib::Response&)> h;
      {
        std::lock_guard<std::mutex> l(mu_);
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) {
        h(req, res);
        return;
      }
      res.status = 200;
      res.set_content("{}", "application/json");
    };
    run_.srv().Get(".*", any);
    run_.srv().Post(".*", any);
    run_.Start();
  }
  // The server's tasks end before the scripts and counts they use go.
  ~APIServer() { run_.Stop(); }
  void OnPing(std::function<void(httplib::Response&)> h) {
    std::lock_guard<std::mutex> l(mu_);
    ping_ = std::move(h);
  }
  void On(const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> h) {
    std::lock_guard<std::mutex> l(mu_);
    handlers_[path] = std::move(h);
  }
  int Count(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return counts_[key];
  }
  int Total() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (auto& [k, v] : counts_) n += v;
    return n;
  }
  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(run_.port()) + "/api/v1/"; }
  int port() const { return run_.port(); }
  void Stop() { run_.Stop(); }

 private:
  void count(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    ++counts_[key];
  }
  Running<httplib::SSLServer> run_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::function<void(httplib::Response&)> ping_;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> handlers_;
};

// A raw plain-HTTP peer: reads each request and either answers 200 "{}" (and
// closes) or resets the connection, as `reset(n)` says for the n-th request.
class ResetServer {
 public:
  explicit ResetServer(std::function<bool(int)> reset) : reset_(std::move(reset)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ResetServer() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  int Requests() const { return requests_.load(); }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/api/v1/"; }

 private:
  void run() {
    while (!stop_) {
      const int fd = listener_.Accept();
      if (fd < 0) return;
      std::string buf;
      char chunk[4096];
      size_t headerEnd = std::string::npos;
      while (headerEnd == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        headerEnd = buf.find("\r\n\r\n");
      }
      if (headerEnd == std::string::npos) {
        ::close(fd);
        continue;
      }
      size_t length = 0;
      auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos) cl = buf.find("content-length: ");
      if (cl != std::string::npos) length = std::stoul(buf.substr(cl + 16));
      while (buf.size() < headerEnd + 4 + length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
      const int n = ++requests_;
      if (reset_(n)) {
        CloseWithReset(fd);
        continue;
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  Listener listener_;
  std::function<bool(int)> reset_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A signal a handler can wait on (for a bounded time) until the test opens it.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace tavro::test
