// The one HTTP(S) transport of the program. Every HTTP user (the API client,
// the relays, uploads, probes and the updater) sends through a Transport:
// libcurl with OpenSSL, TLS verification always on, keep-alive through a
// connection cache shared by all transfers of one Transport, and prompt abort
// when the caller's context ends.
//
// Every error returned by Do carries an httptransport::TransportFailure payload
// (base::As<TransportFailure>(err)), and wraps the context's error when the
// context ended the transfer, so Is(err, base::ErrCanceled) holds.
//
// Hooks for connection management (all optional, installed before the first
// request or at any time through SetHooks):
//   - dial: opens and connects the socket of a new connection itself;
//   - on_connection: hears each connection handed to a request (new or reused);
//   - resolve: fixed addresses for a host (curl never looks such a host up);
//   - on_socket_closed: hears when the transport closes a socket.
// Sockets the transport opened are tracked; ShutdownSockets wakes and fails the
// transfers on chosen ones without closing descriptors libcurl still owns.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httptransport/transport_error.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tavro::httptransport {

using base::Context;
using base::Duration;
using base::Error;
using base::Result;

struct HTTPHeader {
  std::string name;
  std::string value;
};

// Header list with case-insensitive lookup; order as sent or received.
class HTTPHeaders {
 public:
  // Replaces every header of that name (case-insensitive) with one entry.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // The first value of that name, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Room for n headers without reallocating.
  void Reserve(size_t n) { items_.reserve(n); }
  const std::vector<HTTPHeader>& All() const { return items_; }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<HTTPHeader> items_;
};

// One part of a multipart/form-data body (sent through curl_mime; curl picks
// the random boundary and writes the Content-Type header with it).
struct FormPart {
  std::string name;
  std::string data;
  std::string filename;      // a file part when not empty
  std::string content_type;  // the part's own type, when not empty
};

inline constexpr size_t kDefaultMaxReplyBody = 4 * 1024 * 1024;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HTTPHeaders headers;
  std::string body;            // sent as the request body (for GET only when not empty)
  std::vector<FormPart> form;  // when not empty: a multipart form body instead of `body`
  // The body must never be sent twice: it cannot be rewound once read, the
  // request goes out on a fresh connection (so curl never retries it on a dead
  // reused one) and redirects are handed back instead of followed.
  bool no_replay = false;
  bool follow_redirects = true;
  // Time limit of the whole exchange, reading included; zero: the transport's.
  Duration timeout{0};
  // Time limit of connecting; zero: the transport's.
  Duration connect_timeout{0};
  // The reply body is read up to this many bytes and cut there.
  size_t max_body = kDefaultMaxReplyBody;
  // When set, the reply body goes here chunk by chunk instead of into the
  // response (max_body still bounds it); false stops the transfer.
  std::function<bool(std::string_view chunk)> on_body;
  // The transfer fails when it moves fewer than low_speed_bytes per second
  // for low_speed_time; zero: no such limit.
  long low_speed_bytes = 0;
  Duration low_speed_time{0};
};

struct ConnectionTimings {
  Duration name_lookup{0};
  Duration connect{0};
  Duration tls{0};
  Duration first_byte{0};
  Duration total{0};
  bool reused = false;  // the exchange ran on a connection kept alive from before
};

struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  std::string body;
  bool truncated = false;  // the body was cut at max_body
  std::string effective_url;
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
  ConnectionTimings timings;
};

// What the dial hook is asked to connect.
struct DialRequest {
  const Context* ctx = nullptr;  // the request's context (values included)
  std::string host;              // the URL's host (not the proxy's)
  int port = 0;
  std::string proxy;  // the proxy the request goes through, empty for direct
  int family = AF_INET;
  int socktype = SOCK_STREAM;
  int protocol = 0;
  sockaddr_storage addr{};  // the address curl chose (resolved or from `resolve`)
  socklen_t addrlen = 0;
};

// A connection handed to a request, new or reused.
struct ConnectionInfo {
  const Context* ctx = nullptr;
  std::string host;
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
  int fd = -1;  // the socket, when the transport knows it
};

// A socket the transport opened and has not closed yet.
struct SocketInfo {
  int fd = -1;
  std::string host;
  int family = AF_INET;
  std::string remote_ip;
  int remote_port = 0;
};

// The socket a dial hook made. An unconnected socket is connected by libcurl
// (to DialRequest::addr); a connected one is used as it is, which needs
// libcurl 8 or later (7.88 connects such a socket again and fails).
struct DialResult {
  int fd = -1;
  bool connected = false;
};

// Whether this libcurl takes sockets that a dial hook connected itself.
bool TransportAcceptsConnectedSockets();

struct TransportHooks {
  // Opens (and may connect) the socket of a new connection; the transport owns
  // it from then on. An error fails the request and is wrapped by its error.
  // Absent: the transport opens and connects sockets itself.
  std::function<Result<DialResult>(const DialRequest&)> dial;
  // Called before a request is sent on a connection; an error aborts the
  // request with that error wrapped.
  std::function<Error(const ConnectionInfo&)> on_connection;
  // Fixed addresses for host:port (tried in order); empty: resolve normally.
  std::function<std::vector<std::string>(const Context&, const std::string& host, int port, const std::string& proxy)>
      resolve;
  // Called when the transport closes a socket, just before the close.
  std::function<void(int fd)> on_socket_closed;
};

// The proxy for a URL: a proxy URL text, or empty for a direct connection.
using ProxyFunc = std::function<std::string(const std::string& url)>;

struct TransportConfig {
  // Extra trust for tests only: a CA file or PEM text. Empty: the system store.
  std::string ca_file;
  std::string ca_pem;
  Duration connect_timeout = std::chrono::seconds(30);
  // Time limit of an exchange when the request gives none.
  Duration default_timeout = std::chrono::seconds(20);
  // Absent: ProxyFromEnvironment.
  ProxyFunc proxy;
  TransportHooks hooks;
};

// The proxy that the environment names for url (HTTPS_PROXY / https_proxy for
// https, HTTP_PROXY / http_proxy for http, unless NO_PROXY / no_proxy covers the
// host); loopback hosts are never proxied. A proxy without a scheme is http.
std::string ProxyFromEnvironment(const std::string& url);
// The same rules over given values (no environment access).
std::string ProxyFor(const std::string& url, const std::string& https_proxy, const std::string& http_proxy,
                     const std::string& no_proxy);

class Transport {
 public:
  explicit Transport(TransportConfig config = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. A reply with any status is a success; only failures to get a
  // reply are errors (each with a TransportFailure payload).
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& req);

  // Replaces the hooks; transfers already running keep the old ones.
  void SetHooks(TransportHooks hooks);
  TransportHooks Hooks() const;
  // The proxy this transport uses for url.
  std::string ProxyForURL(const std::string& url) const;

  // Drops every kept-alive connection; transfers in flight finish on theirs.
  void CloseIdleConnections();
  // Sockets opened by this transport and not closed yet.
  std::vector<SocketInfo> OpenSockets() const;
  // shutdown(SHUT_RDWR) on each open socket that pick selects; libcurl then fails
  // the transfer on it and closes it. Returns how many were shut down.
  int ShutdownSockets(const std::function<bool(const SocketInfo&)>& pick);

  const TransportConfig& Config() const;

  struct Impl;  // opaque

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::httptransport
