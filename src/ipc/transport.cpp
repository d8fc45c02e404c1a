#include "ipc/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "ipc/reply.h"

namespace tavro::ipc {

namespace {

using Steady = std::chrono::steady_clock;

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Milliseconds for poll() until `until`, rounded up; 0 when it has passed.
int pollTimeout(Steady::time_point until) {
  const auto left = until - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// How long the I/O of one exchange may wait, and on whose account.
struct Bounds {
  const base::Context* ctx;
  Steady::time_point until;    // the earlier of the caller's deadline and the ceiling
  bool until_is_ctx_deadline;  // which of the two `until` is
  base::Duration ceiling;
};

base::Error expired(const Bounds& b) {
  if (b.ctx->Done()) return b.ctx->Err();
  if (b.until_is_ctx_deadline) return base::ErrDeadlineExceeded;
  return base::MakeError("no reply from the daemon within " + base::DurationString(b.ceiling),
                         {base::ErrDeadlineExceeded});
}

// Waits until fd is ready for `events` or the bounds end.
base::Error waitReady(int fd, short events, const Bounds& b) {
  for (;;) {
    if (b.ctx->Done()) return b.ctx->Err();
    const int timeout = pollTimeout(b.until);
    if (timeout == 0) return expired(b);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Errorf("poll: {}", errnoText(errno));
  }
}

base::Error connectUnix(int fd, const std::string& path, const base::Context& ctx, base::Duration timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only a failure needs the text, so it is made then.
  const auto prefix = [&path] { return "dial unix " + path + ": "; };
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return base::Error::New(prefix() + "invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());

  Steady::time_point until = Steady::now() + timeout;
  bool ctx_first = false;
  // The context's deadline may be of another clock: what is left of it is
  // waited in real time.
  if (auto left = ctx.Remaining(); left && Steady::now() + *left < until) {
    until = Steady::now() + *left;
    ctx_first = true;
  }
  const Bounds b{&ctx, until, ctx_first, timeout};
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      if (base::Error e = waitReady(fd, POLLOUT, b)) return base::Wrap(e, prefix());
      int so = 0;
      socklen_t len = sizeof(so);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
      if (so == 0) return {};
      return base::Error::New(prefix() + "connect: " + errnoText(so));
    }
    if (err == EAGAIN) {
      // The daemon's accept backlog is full: try again shortly, within the bounds.
      if (ctx.Done()) return ctx.Err();
      const int t = std::min(pollTimeout(until), 5);
      if (t == 0) {
        base::Error e = expired(b);
        if (Is(e, base::ErrCanceled)) return e;
        return base::Error::New(prefix() + "connect: " + (ctx_first ? e.Text() : "timed out"));
      }
      ::poll(nullptr, 0, t);
      continue;
    }
    return base::Error::New(prefix() + "connect: " + errnoText(err));
  }
}

base::Error checkPeer(int fd, const std::string& path, uid_t want) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Errorf("peer of {}: {}", path, errnoText(errno));
  }
  if (cred.uid != want) {
    return base::Errorf("peer of {} runs as uid {}, not uid {}", path, static_cast<uint64_t>(cred.uid),
                        static_cast<uint64_t>(want));
  }
  return {};
}

base::Error writeAll(int fd, std::string_view data, const Bounds& b) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Error e = waitReady(fd, POLLOUT, b)) return e;
      continue;
    }
    return base::Errorf("write: {}", errnoText(errno));
  }
  return {};
}

// Lets reads on fd block; a read then sleeps until the reply comes and takes
// it in the same system call, where waiting in poll() first takes two.
base::Error setBlocking(int fd) {
  int nonblocking = 0;
  if (::ioctl(fd, FIONBIO, &nonblocking) != 0) return base::Errorf("ioctl: {}", errnoText(errno));
  return {};
}

// Bounds the next blocking read on fd to `ms` milliseconds (more than zero).
base::Error setReadTimeout(int fd, int ms) {
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    return base::Errorf("setsockopt: {}", errnoText(errno));
  }
  return {};
}

// Reads until the first JSON value of the reply is complete; returns its text.
// Each read blocks for at most the time left; a cancellation shuts the socket
// down, which ends a read that waits.
base::Error readValue(int fd, const Bounds& b, size_t max_bytes, std::string& buf, std::string_view& value) {
  if (base::Error e = setBlocking(fd)) return e;
  ReplyFrame frame;
  for (;;) {
    if (b.ctx->Done()) return b.ctx->Err();
    const int timeout = pollTimeout(b.until);
    if (timeout == 0) return expired(b);
    if (base::Error e = setReadTimeout(fd, timeout)) return e;
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    if (n < 0) {
      // Interrupted, or the time given to this read ran out: the loop checks the bounds again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::Errorf("read: {}", errnoText(errno));
    }
    if (n == 0) {
      if (frame.CompleteAtEnd(buf.size())) break;
      return base::Error::New(frame.Started() ? "the daemon closed the connection in the middle of its reply"
                                              : "the daemon closed the connection without a reply");
    }
    if (buf.size() > max_bytes) return base::Errorf("reply exceeds {} bytes", max_bytes);
    const ReplyFrame::State st = frame.Scan(buf);
    if (st == ReplyFrame::State::kTooDeep) {
      return base::MakeError(
          "decode reply: invalid JSON: reply nested deeper than " + std::to_string(kMaxReplyDepth) + " levels",
          {json::ErrSyntax});
    }
    if (st == ReplyFrame::State::kComplete) break;
  }
  value = std::string_view(buf).substr(frame.begin(), frame.end() - frame.begin());
  return {};
}

base::Error readReply(int fd, const Bounds& b, size_t max_bytes, Response& out) {
  std::string buf;
  std::string_view text;
  if (base::Error e = readValue(fd, b, max_bytes, buf, text)) return e;
  return ParseReply(text, out);
}

}  // namespace

base::Error ServiceTransportError(const base::Error& err) {
  if (!err) return {};
  if (Is(err, base::ErrCanceled)) return err;
  return base::MakeError(ErrServiceUnavailable.Text() + ": " + err.Text(), {ErrServiceUnavailable, err});
}

base::Result<Response> RoundTripUnix(const base::Context& ctx, const std::string& path, const Request& req,
                                     std::optional<uid_t> required_peer_uid, const ExchangeLimits& limits) {
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return base::Fail(ServiceTransportError(base::Errorf("socket: {}", errnoText(errno))));
  if (base::Error e = connectUnix(sock.get(), path, ctx, limits.connect_timeout)) {
    return base::Fail(ServiceTransportError(e));
  }
  if (required_peer_uid) {
    if (base::Error e = checkPeer(sock.get(), path, *required_peer_uid)) return base::Fail(ServiceTransportError(e));
  }
  if (ctx.Done()) return base::Fail(ServiceTransportError(ctx.Err()));

  // Close the connection at once when the caller gives up. The registration
  // ends (waiting for a running callback) before the socket is closed.
  const int fd = sock.get();
  base::DoneRegistration closer = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });

  Bounds b{&ctx, Steady::now() + limits.reply_ceiling, false, limits.reply_ceiling};
  if (auto left = ctx.Remaining()) {
    b.until = Steady::now() + *left;
    b.until_is_ctx_deadline = true;
  }

  std::string line = json::EncodeText(req);
  line.push_back('\n');
  Response resp;
  base::Error err = writeAll(fd, line, b);
  if (!err) err = readReply(fd, b, limits.max_reply_bytes, resp);
  if (err && ctx.Done()) err = ctx.Err();
  closer.Stop();
  if (err) return base::Fail(ServiceTransportError(err));
  return resp;
}

NamedPipeTransport::DefaultTarget NamedPipeTransport::SystemDefault() {
  return DefaultTarget{DefaultSocketPath(), 0};
}

NamedPipeTransport::NamedPipeTransport(std::string pipe_name)
    : NamedPipeTransport(std::move(pipe_name), SystemDefault()) {}

NamedPipeTransport::NamedPipeTransport(std::string pipe_name, DefaultTarget default_target, ExchangeLimits limits)
    : pipe_name_(std::move(pipe_name)), default_target_(std::move(default_target)), limits_(limits) {}

NamedPipeTransport::Resolved NamedPipeTransport::ResolveSocketPath() const {
  if (pipe_name_.empty() || pipe_name_ == kServicePipeName) {
    return Resolved{default_target_.socket_path, default_target_.peer_uid};
  }
  return Resolved{pipe_name_, std::nullopt};
}

base::Result<Response> NamedPipeTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  const Resolved target = ResolveSocketPath();
  return RoundTripUnix(ctx, target.path, req, target.required_peer_uid, limits_);
}

}  // namespace tavro::ipc
