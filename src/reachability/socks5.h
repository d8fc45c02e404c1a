// A minimal SOCKS5 client (RFC 1928): no authentication, CONNECT only. It
// reaches TCP addresses through the proxy engine's local SOCKS5 entry; host
// names are sent to the proxy as they are and resolved there, never here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "reachability/conn.h"

namespace tavro::reachability {

// How a probe's TCP connection is opened: (context, network name, address
// "host:port") to an open stream. The SOCKS5 dialer also names the proxy it
// goes through, so that HTTP transfers can hand the proxy exchange to the
// HTTP client itself (see Prober).
class Dialer {
 public:
  using Func = std::function<base::Result<Conn>(const Context&, std::string_view network, std::string_view address)>;

  Dialer() = default;
  explicit Dialer(Func f, std::string socks5Proxy = {}) : f_(std::move(f)), proxy_(std::move(socks5Proxy)) {}

  explicit operator bool() const { return static_cast<bool>(f_); }
  base::Result<Conn> operator()(const Context& ctx, std::string_view network, std::string_view address) const {
    return f_(ctx, network, address);
  }
  // The SOCKS5 proxy "host:port" behind this dialer; empty for other dialers.
  const std::string& SOCKS5Proxy() const { return proxy_; }

 private:
  Func f_;
  std::string proxy_;
};

// A dialer that reaches any TCP address through the SOCKS5 proxy at
// proxyAddress ("host:port"), without authentication.
Dialer SOCKS5Dialer(std::string proxyAddress);

// The byte stream the handshake speaks over (a socket, or memory in tests).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Error Write(std::string_view data) = 0;
  // One read of at most n bytes; end of stream is an error ("EOF").
  virtual base::Result<size_t> Read(uint8_t* buf, size_t n) = 0;
};

// Reads until buf is full; the first failure ends it.
Error ReadFull(Stream& s, uint8_t* buf, size_t n);

// The CONNECT exchange for host:port on an open connection to the proxy.
Error SOCKS5Handshake(Stream& s, std::string_view host, uint16_t port);

// The request bytes for host:port (greeting not included), or the
// "hostname too long" failure.
base::Result<std::string> SOCKS5ConnectRequest(std::string_view host, uint16_t port);

// Fixed failure texts of the exchange.
extern const Error ErrSOCKS5NoAuthRejected;    // "socks5: proxy rejected no-auth method"
extern const Error ErrSOCKS5HostnameTooLong;   // "socks5: hostname too long"
extern const Error ErrSOCKS5BadReplyVersion;   // "socks5: bad reply version"
extern const Error ErrSOCKS5BadAddressType;    // "socks5: bad address type in reply"
// "socks5: connect failed (code N)", tagged ErrSOCKS5ConnectFailed.
extern const Error ErrSOCKS5ConnectFailed;
Error SOCKS5ConnectFailed(int code);

}  // namespace tavro::reachability
