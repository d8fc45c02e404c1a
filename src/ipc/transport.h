// How a request reaches the daemon: one Unix-socket connection per exchange.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "ipc/protocol.h"

namespace tavro::ipc {

// Carries one exchange: a request out, its reply back.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

// Bounds of one exchange.
struct ExchangeLimits {
  // The connect must finish within this time (and within the caller's deadline).
  base::Duration connect_timeout = std::chrono::seconds(5);
  // When the caller's context has no deadline, the exchange after the connect
  // ends after this long, so a daemon that accepts and never answers cannot
  // hold a caller for ever.
  base::Duration reply_ceiling = std::chrono::seconds(30);
  // A longer reply is refused.
  size_t max_reply_bytes = size_t{4} << 20;
};

// One exchange over the Unix stream socket at `path`: connect, write the
// request as one compact JSON object and a newline, read one JSON value as the
// reply (without waiting for the daemon to close), close. When
// `required_peer_uid` is set, the process serving the socket must run as that
// user, else nothing is sent. Errors come back through ServiceTransportError.
base::Result<Response> RoundTripUnix(const base::Context& ctx, const std::string& path, const Request& req,
                                     std::optional<uid_t> required_peer_uid, const ExchangeLimits& limits = {});

// No error stays none; an error that is or wraps a cancellation passes as it
// is; anything else becomes "background service unavailable: <cause>",
// wrapping both ErrServiceUnavailable and the cause.
base::Error ServiceTransportError(const base::Error& err);

// The transport the program uses. The name is a socket path, except that an
// empty name and the Windows service pipe name both mean the daemon's default
// socket. Only the default socket is checked to be served by root: an explicit
// path is what a developer or a test points the client at.
class NamedPipeTransport : public Transport {
 public:
  static constexpr std::string_view kServicePipeName = "\\\\.\\pipe\\tavro-service";

  // Where the default socket is and which user must serve it.
  struct DefaultTarget {
    std::string socket_path;
    uid_t peer_uid = 0;
  };
  // DefaultSocketPath() served by root.
  static DefaultTarget SystemDefault();

  explicit NamedPipeTransport(std::string pipe_name = {});
  NamedPipeTransport(std::string pipe_name, DefaultTarget default_target, ExchangeLimits limits = {});

  const std::string& PipeName() const { return pipe_name_; }

  struct Resolved {
    std::string path;
    std::optional<uid_t> required_peer_uid;
  };
  Resolved ResolveSocketPath() const;

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override;

 private:
  std::string pipe_name_;
  DefaultTarget default_target_;
  ExchangeLimits limits_;
};

}  // namespace tavro::ipc
