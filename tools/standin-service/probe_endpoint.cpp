/*
 * Runs a small TLS listener on one background thread and counts what reaches it. Start prepares
 * the credentials, TLS context and socket before the thread begins, so serve never sees them half
 * set. The counters are atomic because callers read them while the thread runs. The destructor
 * ends the thread before it releases what the thread uses.
 */
#include "probe_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "throwaway_ca.h"

namespace tavro::standin {

namespace {

// Leaves the port at zero in the bind so that the kernel picks a free one, then reads the choice
// back with getsockname. On failure it returns -1 and leaves port untouched.
int listenLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<ProbeEndpoint>> ProbeEndpoint::Start(std::chrono::milliseconds delay, Mode mode) {
  std::unique_ptr<ProbeEndpoint> e(new ProbeEndpoint());
  e->delay_ = delay;
  e->mode_ = mode;
  auto creds = MakeServerCredentials({"localhost"}, {"127.0.0.1"});
  if (!creds) return base::Fail(creds.error());
  e->creds_ = std::move(*creds);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate(ctx, e->creds_->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, e->creds_->key) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    return base::Fail(base::Error::New("probe endpoint: TLS set-up failed"));
  }
  e->sslCtx_ = ctx;
  e->fd_ = listenLoopback(e->port_);
  if (e->fd_ < 0) return base::Fail(base::Error::New("probe endpoint: cannot listen on 127.0.0.1"));
  // The object stays at this address when the unique_ptr is moved to the caller, and the
  // destructor joins the thread, so the raw pointer outlives its use.
  ProbeEndpoint* self = e.get();
  e->thread_ = std::jthread([self](std::stop_token stop) { self->serve(stop); });
  return e;
}

ProbeEndpoint::~ProbeEndpoint() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // Must come before the socket and the context are released, since serve uses both until it
    // returns.
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

int ProbeEndpoint::ClosedPort() {
  int port = 0;
  const int fd = listenLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Serves one connection at a time, so delays add up: with a delay of 100 ms, the second of two
// simultaneous clients waits about 200 ms.
void ProbeEndpoint::serve(std::stop_token stop) {
  auto pause = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets an idle loop notice a stop request.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Counted before the mode is looked at, so connections closed without a handshake are
    // included.
    accepted_.fetch_add(1);
    if (mode_ == Mode::kHandshake) {
      pause(delay_);
      // Bounds each blocking read and write to two seconds, so a silent client cannot hold up the
      // loop, or the destructor's join, for good.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) handshakes_.fetch_add(1);
      SSL_free(ssl);
    }
    ::close(c);
  }
}

}  // namespace tavro::standin
