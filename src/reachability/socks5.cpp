/*
 * Reaches a target through a SOCKS5 proxy that asks for no authentication. SOCKS5Dialer checks the
 * network and port, connects to the proxy with DialTCP and runs SOCKS5Handshake on that socket
 * through a ConnStream. The handshake sees only the Stream interface and must consume exactly the
 * proxy's replies, because the next byte already belongs to the tunnelled connection. The error
 * values are also used for failures that libcurl's SOCKS5 client reports.
 */
#include "reachability/socks5.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"

namespace tavro::reachability {

const Error ErrSOCKS5NoAuthRejected = base::Error::New("socks5: proxy rejected no-auth method");
const Error ErrSOCKS5HostnameTooLong = base::Error::New("socks5: hostname too long");
const Error ErrSOCKS5BadReplyVersion = base::Error::New("socks5: bad reply version");
const Error ErrSOCKS5BadAddressType = base::Error::New("socks5: bad address type in reply");
const Error ErrSOCKS5ConnectFailed = base::Error::New("socks5: connect failed");

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypName = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;
// The request carries the name's length in a single byte.
constexpr size_t kMaxHostName = 255;
// The TCP connect limit towards the proxy.
constexpr auto kProxyConnectLimit = std::chrono::seconds(5);

// A connected socket as a Stream, bounded by its context and deadline.
class ConnStream : public Stream {
 public:
  ConnStream(const Context& ctx, Conn& c) : ctx_(ctx), c_(c) {}
  Error Write(std::string_view data) override { return c_.Write(ctx_, data); }
  base::Result<size_t> Read(uint8_t* buf, size_t n) override { return c_.Read(ctx_, buf, n); }

 private:
  // Both members are references, so the stream must not outlive the context or the Conn it was
  // given.
  const Context& ctx_;
  Conn& c_;
};

bool validPort(std::string_view p, uint16_t& out) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow. "443" is accepted,
  // "0" and "70000" fail the range test, and out is left untouched on refusal.
  if (p.empty() || p.size() > 5) return false;
  uint32_t v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (v < 1 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

Error SOCKS5ConnectFailed(int code) {
  // Wraps ErrSOCKS5ConnectFailed, so the kind of failure can be recognised without parsing the
  // code out of the text.
  return base::MakeError(fmt::format("socks5: connect failed (code {})", code), {ErrSOCKS5ConnectFailed});
}

// A stream may deliver less than asked: for n = 4, a read of 1 is followed by a request for the
// other 3. An error midway is returned and the partial bytes are of no use.
Error ReadFull(Stream& s, uint8_t* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    auto r = s.Read(buf + got, n - got);
    if (!r) return r.error();
    got += *r;
  }
  return {};
}

base::Result<std::string> SOCKS5ConnectRequest(std::string_view host, uint16_t port) {
  std::string req{static_cast<char>(kVersion), static_cast<char>(kConnect), 0};
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    req.push_back(static_cast<char>(kAtypIPv4));
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (h.find('%') == std::string::npos && ::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      req.push_back(static_cast<char>(kAtypIPv4));
      req.append(reinterpret_cast<const char*>(&v6.s6_addr[12]), 4);
    } else {
      req.push_back(static_cast<char>(kAtypIPv6));
      req.append(reinterpret_cast<const char*>(v6.s6_addr), 16);
    }
  } else {
    // Whatever is not an address literal goes out as a name for the proxy to resolve. "localhost"
    // with port 443 makes 16 bytes: 4 of header, 1 of length, 9 of name and 2 of port.
    if (host.size() > kMaxHostName) return base::Fail(ErrSOCKS5HostnameTooLong);
    req.push_back(static_cast<char>(kAtypName));
    req.push_back(static_cast<char>(host.size()));
    req.append(host);
  }
  // High byte first, as the protocol requires: 443 is sent as 1, 187.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  return req;
}

Error SOCKS5Handshake(Stream& s, std::string_view host, uint16_t port) {
  const char greeting[3] = {static_cast<char>(kVersion), 1, static_cast<char>(kNoAuth)};
  if (Error e = s.Write(std::string_view(greeting, 3))) return e;
  uint8_t method[2];
  if (Error e = ReadFull(s, method, 2)) return e;
  if (method[0] != kVersion || method[1] != kNoAuth) return ErrSOCKS5NoAuthRejected;

  auto req = SOCKS5ConnectRequest(host, port);
  if (!req) return req.error();
  if (Error e = s.Write(*req)) return e;

  uint8_t head[4];
  if (Error e = ReadFull(s, head, 4)) return e;
  if (head[0] != kVersion) return ErrSOCKS5BadReplyVersion;
  // Returns without reading the rest of the reply, so the connection cannot be used after this.
  if (head[1] != 0) return SOCKS5ConnectFailed(head[1]);
  size_t addrLen = 0;
  switch (head[3]) {
    case kAtypIPv4:
      addrLen = 4;
      break;
    case kAtypIPv6:
      addrLen = 16;
      break;
    case kAtypName: {
      uint8_t len = 0;
      if (Error e = ReadFull(s, &len, 1)) return e;
      addrLen = len;
      break;
    }
    default:
      return ErrSOCKS5BadAddressType;
  }
  // Room for the longest case, a 255-byte name and the 2-byte port.
  uint8_t bound[255 + 2];
  // The bound address is read only to be discarded; left in the socket, it would appear as the
  // first data from the target. An IPv4 reply has 4 + 2 bytes here.
  return ReadFull(s, bound, addrLen + 2);
}

Dialer SOCKS5Dialer(std::string proxyAddress) {
  auto dial = [proxyAddress](const Context& ctx, std::string_view network,
                             std::string_view address) -> base::Result<Conn> {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return base::Fail(base::Errorf("socks5: unsupported network {}", base::Quote(network)));
    }
    auto split = SplitHostPort(address);
    if (!split) return base::Fail(split.error());
    const auto& [host, portText] = *split;
    uint16_t port = 0;
    // Checked before dialling, so a bad port costs no connection to the proxy.
    if (!validPort(portText, port)) return base::Fail(base::Errorf("socks5: invalid port {}", base::Quote(portText)));
    auto conn = DialTCP(ctx, proxyAddress, kProxyConnectLimit);
    if (!conn) return conn;
    // The handshake never outlives the caller's deadline.
    conn->SetDeadline(ctx.Deadline());
    ConnStream s(ctx, *conn);
    if (Error e = SOCKS5Handshake(s, host, port)) return base::Fail(e);  // conn closes here
    // The deadline was for the handshake only; left set, it would also cut off the caller's later
    // reads and writes.
    conn->SetDeadline(std::nullopt);
    return conn;
  };
  return Dialer(std::move(dial), proxyAddress);
}

}  // namespace tavro::reachability
