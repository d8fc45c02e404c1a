// A scripted SOCKS5 proxy on a loopback port: it answers the greeting and the
// CONNECT request with canned bytes and records what the client sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "test_support/eventually.h"

namespace tavro::test {

// A TCP socket bound to an ephemeral loopback port (listening when asked).
inline int BindLoopback(int* port, bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  if (listen) ::listen(fd, 16);
  return fd;
}

class FakeSOCKS5 {
 public:
  struct Script {
    std::string method_reply = std::string("\x05\x00", 2);
    std::string connect_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
    std::string after;         // sent right after the reply (the target's first bytes)
    bool answer_greeting = true;  // false: read the greeting, then say nothing
    bool close_after = false;     // close once the canned bytes are sent
  };

  explicit FakeSOCKS5(Script s) : script_(std::move(s)) {
    fd_ = BindLoopback(&port_, true);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~FakeSOCKS5() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // True once a client's greeting arrived.
  bool AwaitGreeting() {
    return Eventually([&] {
      std::lock_guard<std::mutex> l(mu_);
      return greeted_;
    });
  }
  // The CONNECT request bytes of the last client, once it sent them.
  std::string Request() {
    (void)Eventually([&] {
      std::lock_guard<std::mutex> l(mu_);
      return have_request_;
    });
    std::lock_guard<std::mutex> l(mu_);
    return request_;
  }

 private:
  static bool readN(int fd, std::string& out, size_t n) {
    while (n > 0) {
      char buf[512];
      ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        conn_ = c;
      }
      handle(c);
      {
        std::lock_guard<std::mutex> l(mu_);
        conn_ = -1;
      }
      ::close(c);
    }
  }
  void handle(int c) {
    std::string greet;
    if (!readN(c, greet, 3)) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      greeted_ = true;
    }
    if (script_.answer_greeting) ::send(c, script_.method_reply.data(), script_.method_reply.size(), MSG_NOSIGNAL);
    if (script_.answer_greeting && script_.method_reply == std::string("\x05\x00", 2)) {
      std::string req;
      if (readN(c, req, 4)) {
        size_t more = 0;
        if (req[3] == 1) more = 4 + 2;
        if (req[3] == 4) more = 16 + 2;
        if (req[3] == 3 && readN(c, req, 1)) more = static_cast<unsigned char>(req[4]) + 2;
        readN(c, req, more);
        {
          std::lock_guard<std::mutex> l(mu_);
          request_ = req;
          have_request_ = true;
        }
        std::string out = script_.connect_reply + script_.after;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
    if (script_.close_after) return;
    // Hold the connection until the client closes it.
    char b[256];
    while (::recv(c, b, sizeof b, 0) > 0) {
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  int conn_ = -1;
  std::string request_;
  bool have_request_ = false;
  bool greeted_ = false;
  std::jthread thread_;
};

// A loopback port that nothing listens on.
inline int ClosedPort() {
  int port = 0;
  ::close(BindLoopback(&port, false));
  return port;
}

// A loopback port free right now (for a child process to listen on).
inline int FreePort() {
  return ClosedPort();
}

}  // namespace tavro::test
