/*
 * Opens TCP connections and moves bytes over them with waits that can be interrupted. DialTCP
 * splits the address, tries the resolved addresses in turn with a non-blocking connect and returns
 * the first Conn that succeeds. After that, Write and Read go through waitFor before each system
 * call, which is where cancellation and the optional deadline are checked. A Conn owns its
 * descriptor, so abandoning one on an error path also closes the socket.
 */
#include "reachability/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/strings.h"

namespace tavro::reachability {

namespace {

// How often a blocked wait looks at its context.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

std::string errnoText(int err) {
  return base::ToLower(std::strerror(err));
}

}  // namespace

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one is taken; without the self-assignment check
    // this would close the very descriptor being moved.
    Close();
    deadline_ = o.deadline_;
    fd_ = o.Release();
  }
  return *this;
}

int Conn::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error Conn::waitFor(const Context& ctx, short events, const char* op) {
  for (;;) {
    // Checked again after each slice, so a cancellation is noticed within about 50 ms even when
    // the socket stays silent.
    if (ctx.Done()) return ctx.Err();
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return base::Errorf("{}: i/o timeout", op);
      // The cast drops fractions of a millisecond, so one is added back: with 7.6 ms left, poll
      // waits 8 and does not wake just short of the deadline.
      slice = std::min(slice, left + std::chrono::milliseconds(1));
    }
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("{}: {}", op, errnoText(errno));
    // Error and hang-up conditions also give a positive count; the send or recv that follows
    // reports them.
    if (n > 0) return {};
  }
}

Error Conn::Write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (Error e = waitFor(ctx, POLLOUT, "write")) return e;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. MSG_DONTWAIT
    // returns control to waitFor if the socket is no longer ready, and a short send only trims the
    // front of data.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return base::Errorf("write: {}", errnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<size_t> Conn::Read(const Context& ctx, uint8_t* buf, size_t n) {
  for (;;) {
    if (Error e = waitFor(ctx, POLLIN, "read")) return base::Fail(e);
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return base::Fail(base::Errorf("read: {}", errnoText(errno)));
    if (got == 0) return base::Fail(base::Error::New("EOF"));
    return static_cast<size_t>(got);
  }
}

base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) { return base::Fail(base::Errorf("address {}: {}", address, why)); };
  // The port follows the last colon. In "[::1]:80" the bracket closes at 4 and the colon is at 5,
  // so the host is "::1"; the unbracketed "::1:80" is refused because its host part still holds
  // colons.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail("missing port in address");
    h = address.substr(1, close - 1);
  } else {
    h = address.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  // The port text is not checked here: "host:" yields an empty port.
  return HostPort{std::string(h), std::string(address.substr(colon + 1))};
}

base::Result<Conn> DialTCP(const Context& ctx, const std::string& address, base::Duration limit) {
  auto split = SplitHostPort(address);
  if (!split) return base::Fail(split.error());
  const auto& [host, port] = *split;
  const std::string what = "dial tcp " + address;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(base::Errorf("{}: lookup {}: {}", what, host, base::ToLower(gai_strerror(rc))));
  }
  struct Free {
    addrinfo* p;
    ~Free() { ::freeaddrinfo(p); }
  } freeRes{res};

  SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  // One deadline covers the whole list of addresses, so a slow first address uses up time that the
  // later ones would have had.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  Error last = base::Errorf("{}: no address", what);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Each failed attempt leaves through continue, which destroys c and closes its socket before
    // the next address is tried.
    Conn c(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!c.Valid()) {
      last = base::Errorf("{}: socket: {}", what, errnoText(errno));
      continue;
    }
    int rc = ::connect(c.fd(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = base::Errorf("{}: connect: {}", what, errnoText(errno));
      continue;
    }
    if (rc != 0) {
      // Wait for the connect to finish (writable), then read its outcome.
      Error w;
      for (;;) {
        if (ctx.Done()) {
          w = ctx.Err();
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
          w = base::Errorf("{}: i/o timeout", what);
          break;
        }
        pollfd p{c.fd(), POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 50)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          w = base::Errorf("{}: poll: {}", what, errnoText(errno));
          break;
        }
        if (n > 0) break;
      }
      if (w) {
        // The end of the context stops the whole dial and is returned unwrapped; a time-out or
        // poll failure is only remembered while the loop moves on.
        if (base::Is(w, base::ErrCanceled) || base::Is(w, base::ErrDeadlineExceeded)) return base::Fail(w);
        last = w;
        continue;
      }
      // Writable does not mean connected: a refused connect also wakes poll, and SO_ERROR holds
      // the real outcome.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = base::Errorf("{}: connect: {}", what, errnoText(soerr));
        continue;
      }
    }
    int one = 1;
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
  }
  return base::Fail(last);
}

}  // namespace tavro::reachability
