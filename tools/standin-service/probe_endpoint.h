// A node's pre-probe endpoint as automatic selection dials it: a TLS
// listener on 127.0.0.1 that answers each handshake after a delay (a near or
// far node), or closes every connection at once (a node whose TLS is broken).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/result.h"

namespace tavro::standin {

struct ServerCredentials;

class ProbeEndpoint {
 public:
  enum class Mode { kHandshake, kReset };

  static base::Result<std::unique_ptr<ProbeEndpoint>> Start(std::chrono::milliseconds delay,
                                                            Mode mode = Mode::kHandshake);
  ~ProbeEndpoint();
  ProbeEndpoint(const ProbeEndpoint&) = delete;
  ProbeEndpoint& operator=(const ProbeEndpoint&) = delete;

  int Port() const { return port_; }
  // Connections accepted, and handshakes completed.
  int Accepted() const { return accepted_.load(); }
  int Handshakes() const { return handshakes_.load(); }

  // A loopback port that nobody listens on (connections are refused).
  static int ClosedPort();

 private:
  ProbeEndpoint() = default;
  void serve(std::stop_token stop);

  std::chrono::milliseconds delay_{0};
  Mode mode_ = Mode::kHandshake;
  int fd_ = -1;
  int port_ = 0;
  std::unique_ptr<ServerCredentials> creds_;
  void* sslCtx_ = nullptr;  // SSL_CTX
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
  std::jthread thread_;
};

}  // namespace tavro::standin
