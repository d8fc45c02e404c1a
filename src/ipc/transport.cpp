#include "ipc/transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "base/time.h"

namespace tavro::ipc {

namespace {

using Steady = std::chrono::steady_clock;

// Deepest nesting accepted in a reply; records of the protocol go four deep.
constexpr size_t kMaxReplyDepth = 64;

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

class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void reset(int fd) { fd_ = fd; }

 private:
  int fd_ = -1;
};

// Why an I/O wait ended without data.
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
  const std::string prefix = "dial unix " + path + ": ";
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return base::Error::New(prefix + "invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());

  Steady::time_point until = Steady::now() + timeout;
  bool ctx_first = false;
  if (auto d = ctx.Deadline(); d && *d < until) {
    until = *d;
    ctx_first = true;
  }
  const Bounds b{&ctx, until, ctx_first, timeout};
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      if (base::Error e = waitReady(fd, POLLOUT, b)) return base::Wrap(e, prefix);
      int so = 0;
      socklen_t len = sizeof(so);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
      if (so == 0) return {};
      return base::Error::New(prefix + "connect: " + errnoText(so));
    }
    if (err == EAGAIN) {
      // The daemon's accept backlog is full: try again shortly, within the bounds.
      if (ctx.Done()) return ctx.Err();
      const int t = std::min(pollTimeout(until), 5);
      if (t == 0) {
        base::Error e = expired(b);
        if (Is(e, base::ErrCanceled)) return e;
        return base::Error::New(prefix + "connect: " + (ctx_first ? e.Text() : "timed out"));
      }
      ::poll(nullptr, 0, t);
      continue;
    }
    return base::Error::New(prefix + "connect: " + errnoText(err));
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

// Finds where the first JSON value in a growing buffer ends, so that the
// reply is parsed once, as soon as it is complete, without waiting for the
// daemon to close. This only follows strings and brackets; the parser checks
// the syntax afterwards.
class ValueFrame {
 public:
  enum class State { kMore, kComplete, kTooDeep };

  // Looks at the bytes from where the previous call stopped.
  State Scan(std::string_view buf) {
    for (; pos_ < buf.size(); ++pos_) {
      const char c = buf[pos_];
      switch (mode_) {
        case Mode::kLeading:
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            begin_ = pos_ + 1;
            continue;
          }
          begin_ = pos_;
          if (c == '{' || c == '[') {
            mode_ = Mode::kContainer;
            depth_ = 1;
          } else if (c == '"') {
            mode_ = Mode::kString;
          } else {
            mode_ = Mode::kScalar;
          }
          continue;
        case Mode::kScalar:
          if (isScalarChar(c)) continue;
          end_ = pos_;
          return State::kComplete;
        case Mode::kString:
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            if (depth_ == 0) {
              end_ = pos_ + 1;
              return State::kComplete;
            }
            mode_ = Mode::kContainer;
          }
          continue;
        case Mode::kContainer:
          if (c == '"') {
            mode_ = Mode::kString;
          } else if (c == '{' || c == '[') {
            if (++depth_ > kMaxReplyDepth) return State::kTooDeep;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) {
              end_ = pos_ + 1;
              return State::kComplete;
            }
          }
          continue;
      }
    }
    return State::kMore;
  }

  // At the end of input: a bare number or word ends there.
  bool CompleteAtEnd(size_t size) {
    if (mode_ != Mode::kScalar) return false;
    end_ = size;
    return true;
  }
  bool Started() const { return mode_ != Mode::kLeading; }
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

 private:
  enum class Mode { kLeading, kScalar, kString, kContainer };
  static bool isScalarChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
  }

  Mode mode_ = Mode::kLeading;
  size_t pos_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t depth_ = 0;
  bool escaped_ = false;
};

// Reads until the first JSON value of the reply is complete; returns its text.
base::Error readValue(int fd, const Bounds& b, size_t max_bytes, std::string& buf, std::string_view& value) {
  ValueFrame frame;
  bool wait = true;  // the reply is rarely there the moment the request has gone
  for (;;) {
    if (wait) {
      if (base::Error e = waitReady(fd, POLLIN, b)) return e;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    if (n < 0) {
      if (errno == EINTR) {
        wait = false;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;
        continue;
      }
      return base::Errorf("read: {}", errnoText(errno));
    }
    if (n == 0) {
      if (frame.CompleteAtEnd(buf.size())) break;
      return base::Error::New(frame.Started() ? "the daemon closed the connection in the middle of its reply"
                                              : "the daemon closed the connection without a reply");
    }
    if (buf.size() > max_bytes) return base::Errorf("reply exceeds {} bytes", max_bytes);
    const ValueFrame::State st = frame.Scan(buf);
    if (st == ValueFrame::State::kTooDeep) {
      return base::MakeError(
          "decode reply: invalid JSON: reply nested deeper than " + std::to_string(kMaxReplyDepth) + " levels",
          {json::ErrSyntax});
    }
    if (st == ValueFrame::State::kComplete) break;
    wait = static_cast<size_t>(n) < sizeof(chunk);  // a full read may have left more behind
  }
  value = std::string_view(buf).substr(frame.begin(), frame.end() - frame.begin());
  return {};
}

base::Error readReply(int fd, const Bounds& b, size_t max_bytes, Response& out) {
  std::string buf;
  std::string_view text;
  if (base::Error e = readValue(fd, b, max_bytes, buf, text)) return e;
  std::string clean;
  if (!base::ValidUTF8(text)) {
    clean = base::SanitizeUTF8(text);
    text = clean;
  }
  json::Value value = json::Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // Parse again with exceptions for the parser's account of what is wrong.
    try {
      json::Value again = json::Value::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
      std::string what = e.what();
      if (size_t pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return base::MakeError("decode reply: invalid JSON: " + what, {json::ErrSyntax});
    }
    return base::MakeError("decode reply: invalid JSON", {json::ErrSyntax});
  }
  // The result is moved out rather than copied; the rest decodes by the table.
  json::Value result;
  if (value.is_object()) {
    if (const json::Value* r = json::FindMember(value, "result")) {
      result = std::move(*const_cast<json::Value*>(r));
      *const_cast<json::Value*>(r) = nullptr;
    }
  }
  if (base::Error e = json::DecodeValue(value, out)) return base::Wrap(e, "decode reply: ");
  out.result = std::move(result);
  return {};
}

}  // namespace

base::Error ServiceTransportError(const base::Error& err) {
  if (!err) return {};
  if (Is(err, base::ErrCanceled)) return err;
  return base::MakeError(ErrServiceUnavailable.Text() + ": " + err.Text(), {ErrServiceUnavailable, err});
}

base::Result<Response> RoundTripUnix(const base::Context& ctx, const std::string& path, const Request& req,
                                     std::optional<uid_t> required_peer_uid, const ExchangeLimits& limits) {
  Socket sock;
  sock.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return base::Fail(ServiceTransportError(base::Errorf("socket: {}", errnoText(errno))));
  if (base::Error e = connectUnix(sock.fd(), path, ctx, limits.connect_timeout)) {
    return base::Fail(ServiceTransportError(e));
  }
  if (required_peer_uid) {
    if (base::Error e = checkPeer(sock.fd(), path, *required_peer_uid)) return base::Fail(ServiceTransportError(e));
  }
  if (ctx.Done()) return base::Fail(ServiceTransportError(ctx.Err()));

  // Close the connection at once when the caller gives up. The registration
  // ends (waiting for a running callback) before the socket is closed.
  const int fd = sock.fd();
  base::DoneRegistration closer = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });

  Bounds b{&ctx, Steady::now() + limits.reply_ceiling, false, limits.reply_ceiling};
  if (auto d = ctx.Deadline()) {
    b.until = *d;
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
